#pragma once
// What the update-server stand-in can be told to do wrong, and what it
// records of each request: plain data, shared by the stand-in and the tests
// that drive it from another process (see SimUpdateControl.h).

#include <cstdint>
#include <map>
#include <string>

namespace velosim {

struct SimUpdateFault {
  int checkStatus = 200;          // status of the release file answer
  int postStatus = 200;           // status of the package request
  int busy510 = 0;                // phase-2 answers 510 this many times first
  int packageStatus = 200;        // phase-2 status after the 510s
  bool truncate = false;          // phase 2 sends half the archive, then closes
  bool bodyDelivery = false;      // the POST's answer carries the archive
  std::string hostileEntry;       // an extra archive entry with this name
  std::string hostileEntryData = "written outside";  // ... holding these bytes
  std::uint64_t hostileEntryZeros = 0;                // ... or, when non-zero, this many zero bytes
  std::uint64_t extraBytes = 0;   // the package (phase 2 or body) is this much longer than announced
  bool chunked = false;           // phase 2 without a Content-Length
  std::string sizeHeader;         // non-empty: this X-Kelp-File-Size text instead
  std::string filePathHeader;     // non-empty: this X-Kelp-File-Path instead
  bool noSizeHeader = false;      // no X-Kelp-File-Size
  int slowBytesPerSecond = 0;     // phase-2 body at this rate
  std::string releaseOverride;    // non-empty: served instead of Config.xml
  bool noSignature = false;       // the release signature answers 404
  bool wrongSignature = false;    // a well-formed signature that signs no release
  std::string alteredFile;        // this file of the release goes into the archive
                                  // with other bytes than the release folder's
};

struct SimUpdateRequest {
  std::string method;
  std::string path;                               // without the query
  std::string query;                              // without '?'
  std::multimap<std::string, std::string> headers;
  std::string body;
  int status = 0;
  std::string Header(const std::string& name) const;  // case-insensitive; "" when none
};

}  // namespace velosim
