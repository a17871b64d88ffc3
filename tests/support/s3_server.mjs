// An S3-protocol server on loopback for the tests (s3rver): 127.0.0.1 with a
// port chosen by the system, objects stored under the folder given, the
// buckets given already made, and only the access key of S3_ACCESS_KEY_ID
// accepted (s3rver's built-in key is revoked).
//
//   node s3_server.mjs DIRECTORY BUCKET...
//
// Prints "listening on 127.0.0.1:PORT" once it serves, and stops on SIGTERM.
//
// s3rver 3.7's listing with a delimiter leaves out a common prefix that holds
// only deeper prefixes ("a/" when the only object is "a/b/c"): rclone then
// sees no folder "a" at all, and a bisync against it loses whole subtrees.
// Listings with a delimiter are therefore grouped here from the full listing
// below the prefix, as S3 groups them. They are not cut at max-keys: the
// tests' buckets hold far fewer than the 1,000 keys rclone asks for a page.
// With TOVARA_TEST_S3_LISTING=s3rver in its environment the server keeps
// s3rver's own listing: a storage whose listing misses files that are there.
import { createRequire } from 'node:module';
import process from 'node:process';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');
const FilesystemStore = require('s3rver/lib/stores/filesystem');

const listAll = FilesystemStore.prototype.listObjects;
const grouped = async function listObjects(bucket, options) {
  const { delimiter = '', prefix = '' } = options;
  if (!delimiter) return listAll.call(this, bucket, options);
  const all = await listAll.call(this, bucket, { ...options, delimiter: '', maxKeys: Infinity });
  const objects = [];
  const commonPrefixes = new Set();
  for (const object of all.objects) {
    const at = object.key.indexOf(delimiter, prefix.length);
    if (at === -1) objects.push(object);
    else commonPrefixes.add(object.key.slice(0, at + delimiter.length));
  }
  return { objects, commonPrefixes: [...commonPrefixes].sort(), isTruncated: false };
};
if (process.env.TOVARA_TEST_S3_LISTING !== 's3rver')
  FilesystemStore.prototype.listObjects = grouped;

const [directory, ...buckets] = process.argv.slice(2);
const keyId = process.env.S3_ACCESS_KEY_ID;
const secret = process.env.S3_SECRET_ACCESS_KEY;
if (!directory || buckets.length === 0 || !keyId || !secret) {
  console.error(
    'uso: S3_ACCESS_KEY_ID=... S3_SECRET_ACCESS_KEY=... node s3_server.mjs PASTA BALDE...',
  );
  process.exit(2);
}

AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
AWSAccount.DUMMY_ACCOUNT.createKeyPair(keyId, secret);

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  directory,
  silent: true,
  vhostBuckets: false,
  configureBuckets: buckets.map((name) => ({ name })),
});

try {
  const { address, port } = await server.run();
  process.stdout.write(`listening on ${address}:${port}\n`);
} catch (err) {
  console.error(`s3 server did not start: ${err.message}`);
  process.exit(1);
}

const stop = () => server.close().finally(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
