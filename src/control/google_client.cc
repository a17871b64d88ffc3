/*
 * Builds the Google client from two build-time macros; a build that defines neither gets empty
 * strings, so configured() reports false.
 */
#include "control/google_client.h"

#ifndef TOVARA_GOOGLE_CLIENT_ID
#define TOVARA_GOOGLE_CLIENT_ID ""
#endif
#ifndef TOVARA_GOOGLE_CLIENT_SECRET
#define TOVARA_GOOGLE_CLIENT_SECRET ""
#endif

namespace tovara {

GoogleClient build_google_client() { return GoogleClient{TOVARA_GOOGLE_CLIENT_ID, TOVARA_GOOGLE_CLIENT_SECRET}; }

}  // namespace tovara
