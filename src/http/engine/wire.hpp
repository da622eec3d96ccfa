// The text of HTTP/1.1 on the wire as the engine writes it: status lines, header blocks, chunk
// framing and the fixed refusals a connection sends before any route has seen the request.
// Kept apart from the sockets so that each piece reads, and is tested, as plain text.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/engine/http_message.hpp"

namespace harborvault::http::wire {

// What the connection decided about the framing of one answer.
struct Framing {
  unsigned version = 11;  // the request's: 10 or 11
  bool close = false;     // the connection closes after this answer
};

// Status line, the answer's own fields and Date; the fields that describe the framing
// (Content-Length, Connection, Transfer-Encoding) are the connection's and are dropped from resp.
std::string HeaderText(const HttpResponse& resp);

// The complete head of a plain answer with a body of bodySize bytes, blank line included.
std::string ResponseHead(const HttpResponse& resp, std::size_t bodySize, Framing framing);

// The head of an event stream: chunked on HTTP/1.1, ended by closing the connection on HTTP/1.0.
// A chunked stream says whether the connection serves on after it, as its request asked.
std::string StreamHead(const HttpResponse& resp, bool chunked, bool keepAlive);

// "<size in hex>\r\n", the prefix of one chunk.
std::string ChunkPrefix(std::size_t size);
inline constexpr std::string_view kChunkSuffix = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Refusals for requests no route may see: the parser gave up on them.
inline constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

// The request a route sees, made from what the parser read (the body is moved out of msg).
HttpRequest ToRequest(boost::beast::http::request<boost::beast::http::string_body>& msg, std::string remoteAddr);
// The same from the header alone, for the checks made before the body is read; msg is left as it was.
HttpRequest HeadOf(const boost::beast::http::request<boost::beast::http::string_body>& msg, std::string remoteAddr);

// The system's text for an I/O error in the program's lower-case style.
std::string ErrorText(const boost::system::error_code& ec);

// The path a request routes by: the target up to '?', an absolute-form target ("http://host/mcp")
// reduced to its path.
std::string RoutePath(std::string_view target);

}  // namespace harborvault::http::wire
