/*
 * Builds the text heads that precede an answer's body or stream pieces, and turns a parsed request
 * into the engine's own HttpRequest. HeaderText produces the part common to both kinds of answer
 * and leaves the header block open; ResponseHead and StreamHead each add their framing fields and
 * the closing blank line. The only state kept between calls is a per-thread Date text.
 */
#include "http/engine/wire.hpp"

#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>

#include "util/json.hpp"

namespace harborvault::http::wire {
namespace {

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The Date field changes once a second; formatting it for every answer showed in profiles.
std::string cachedDate() {
  // Per thread, so no lock is needed; the text is formatted again only when the second differs
  // from the one it was made for.
  thread_local std::time_t at = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != at) {
    at = now;
    text = httpDate();
  }
  return text;
}

}  // namespace

std::string HeaderText(const HttpResponse& resp) {
  namespace bhttp = boost::beast::http;
  std::string out = "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(resp.status)));
  out += "\r\n";
  for (const auto& [k, v] : resp.headers.All()) {
    // Names are compared without regard to case. A copy let through here would stand beside the
    // framing fields and Date added later and could contradict them.
    if (json::equalFoldASCII(k, "Content-Length") || json::equalFoldASCII(k, "Connection") ||
        json::equalFoldASCII(k, "Transfer-Encoding") || json::equalFoldASCII(k, "Date")) {
      continue;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Date: ";
  out += cachedDate();
  out += "\r\n";
  return out;
}

std::string ResponseHead(const HttpResponse& resp, std::size_t bodySize, Framing framing) {
  std::string out = HeaderText(resp);
  out += "Content-Length: ";
  out += std::to_string(bodySize);
  out += "\r\n";
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.version == 10) {
    out += "Connection: keep-alive\r\n";  // an HTTP/1.0 client closes unless told otherwise
  }
  out += "\r\n";
  return out;
}

std::string StreamHead(const HttpResponse& resp, bool chunked, bool keepAlive) {
  std::string out = HeaderText(resp);
  if (chunked) {
    out += keepAlive ? "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
                     : "Transfer-Encoding: chunked\r\nConnection: close\r\n";
  } else {
    out += "Connection: close\r\n";  // an HTTP/1.0 stream ends when the connection does
  }
  out += "\r\n";
  return out;
}

std::string ChunkPrefix(std::size_t size) {
  // A size of 255 gives "ff\r\n"; a 64-bit size needs at most 16 hex digits, so the buffer cannot
  // overflow.
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%zx\r\n", size);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ErrorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string RoutePath(std::string_view target) {
  std::string_view path = target;
  if (path.starts_with("http://") || path.starts_with("https://")) {
    std::size_t slash = path.find('/', path.find("://") + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  return std::string(path.substr(0, path.find('?')));
}

HttpRequest HeadOf(const boost::beast::http::request<boost::beast::http::string_body>& msg, std::string remoteAddr) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = RoutePath(req.target);
  req.version = msg.version();
  for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
  req.remoteAddr = std::move(remoteAddr);
  return req;
}

HttpRequest ToRequest(boost::beast::http::request<boost::beast::http::string_body>& msg, std::string remoteAddr) {
  // The head is copied before the body is moved, so msg keeps its fields but no longer a usable
  // body.
  HttpRequest req = HeadOf(msg, std::move(remoteAddr));
  req.body = std::move(msg.body());
  return req;
}

}  // namespace harborvault::http::wire
