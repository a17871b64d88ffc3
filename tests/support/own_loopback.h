// A loopback of the test's own: the calling process moves into a network
// namespace of its own, whose loopback is brought up, so that a program
// that listens on a fixed port (rclone's authorisation, 127.0.0.1:53682)
// finds it free whatever the other tests running beside it hold, their
// clients' ephemeral ports included. Everything the process starts
// afterwards shares that loopback, and nothing outside it can reach it.
#pragma once

#include <string>

namespace tovara::test {

// Done before the test starts any thread or connection. As root it takes a
// network namespace alone; otherwise a user namespace with it, where this
// user is root. Empty when done, else why the system refused (the test then
// runs on the machine's loopback).
std::string enter_own_loopback();

// Gives that loopback one more IPv6 address (a /128), for tests that need
// clients from many addresses and networks. Empty when done, else why not.
std::string add_loopback_address(const std::string& ipv6);

}  // namespace tovara::test
