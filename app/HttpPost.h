// A small HTTP/1.1 client for one multipart/form-data POST over plain TCP (no TLS, no redirects, no proxy):
//
//   POST /upload HTTP/1.1
//   Host: support.example:8080
//   Content-Type: multipart/form-data; boundary=----dlms5f3a...
//   Content-Length: 412
//   Connection: close
//
//   ------dlms5f3a...
//   Content-Disposition: form-data; name="tpl"
//
//   eureka
//   ------dlms5f3a...
//   Content-Disposition: form-data; name="file"; filename="meter.xml"
//   Content-Type: text/xml
//
//   <Device ...
//   ------dlms5f3a...--
//
// Every step is bounded: connecting, each send and each receive wait at most the given timeout, and the
// answer is read up to its status line and headers only (at most 64 KiB).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

struct THttpUrl {
    std::string Host;
    std::string Port = "80";
    std::string Path = "/";
};

// "http://host[:port][/path][?query][#fragment]"; IPv6 hosts in brackets; port 80 and path "/" when not
// given ("http://host?a=1" asks for "/?a=1"); the fragment is dropped. False for anything else (https included).
bool ParseHttpUrl(const std::string& url, THttpUrl& out);

struct TFormPart {
    std::string Name;
    std::string FileName;     // empty: a plain field
    std::string ContentType;  // for files; default "application/octet-stream"
    std::string Data;
};

// The request body and its boundary (exposed for tests).
std::string BuildMultipartBody(const std::vector<TFormPart>& parts, const std::string& boundary);

// Posts the parts; returns the HTTP status code and the status line. Raises std::runtime_error when the
// address cannot be resolved, the connection fails, a step times out or the answer is no HTTP answer.
int HttpPostMultipart(const std::string& url, const std::vector<TFormPart>& parts, std::uint32_t timeoutMs,
                      std::string* statusLine = nullptr);

}  // namespace app
