// Posts one look-up to the address given, verifying the service against the
// CA bundle given ("" for the system's trusted roots), and exits with
// libcurl's result: a new process sees the system's roots as they are now.

#include <cstdio>
#include <string>

#include "LumenHttpRequest.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: child_lookup URL CA-BUNDLE\n");
    return 2;
  }
  CLumenHttpRequest::SetCABundle(argv[2]);
  CLumenHttpRequest request;
  CLumenHttpRequest::HeaderMap headers;
  long status = 0;
  std::string body, responseHeaders;
  return request.RequestByCurl(argv[1], "user_account=alice", headers, true, status, body, responseHeaders);
}
