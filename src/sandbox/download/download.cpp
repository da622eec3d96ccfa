// download_file: one URL over HTTP or HTTPS into a file inside the sandbox, on libcurl's easy
// interface. Redirects are followed here, not by libcurl, so that every hop gets the same checks
// (http and https only, ten requests per chain at most) and the method, body and header rules of
// an HTTP client that browsers and Go's net/http share. The body goes from libcurl's receive buffer
// straight into the file; the file is created only once the final answer's status and declared
// length have been accepted, and it is resolved beneath the root descriptor at that moment: a
// directory swapped for a link while the server was slow cannot send the body out.
#include "sandbox/download/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sandbox/confine/beneath.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/download/curl.hpp"
#include "sandbox/download/rules.hpp"
#include "sandbox/download/target.hpp"
#include "util/strings.hpp"

namespace harborvault::sandbox::download {
namespace {

using confine::Beneath;
using confine::ClientPath;
using confine::ErrOutsideSandbox;
using util::UniqueFD;

using Clock = std::chrono::steady_clock;
using HeaderMap = std::map<std::string, std::string>;  // canonical name -> value

constexpr long kReceiveBufferSize = 256 * 1024;
// A redirect's own body is read up to this much (so a small one leaves the connection reusable),
// then dropped.
constexpr std::size_t kRedirectBodySlurp = 2048;

constexpr std::string_view kTimeoutAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kTimeoutReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// ---- one request/response exchange ----

Error sizeError(std::int64_t size, std::int64_t maxSize) {
  return Error("file size (" + std::to_string(size) + " bytes) exceeds maximum allowed size (" +
               std::to_string(maxSize) + " bytes)");
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
  // What is asked.
  std::string url;
  std::string method;
  bool sendBody = false;
  HeaderMap headers;

  // What the exchange decided.
  enum class Disposition { None, Redirect, Store };
  DownloadTarget* target = nullptr;
  std::int64_t maxSize = 0;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  bool headersDone = false;
  Disposition disposition = Disposition::None;
  std::optional<Error> failure;  // ends the download with this error as it stands
  int fd = -1;                   // the target file, once created
  std::int64_t written = 0;
  std::size_t discarded = 0;

  std::string responseHeader(std::string_view name) const {
    for (const auto& [k, v] : responseHeaders) {
      if (equalsIgnoreCase(k, name)) return v;
    }
    return "";
  }

  // The declared body length; nullopt when undeclared (absent, or superseded by chunked framing).
  std::optional<std::uint64_t> declaredLength() const {
    if (!responseHeader("Transfer-Encoding").empty()) return std::nullopt;
    std::string text = responseHeader("Content-Length");
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }

  // The final answer's head is complete: follow it, refuse it, or create the file for its body.
  bool decide() {
    if (isRedirectStatus(status) && !responseHeader("Location").empty()) {
      disposition = Disposition::Redirect;
      return true;
    }
    if (status < 200 || status > 299) {
      failure = Error("HTTP request failed with status code: " + std::to_string(status));
      return false;
    }
    if (std::optional<std::uint64_t> length = declaredLength();
        length && *length > static_cast<std::uint64_t>(maxSize)) {
      failure = sizeError(
          *length > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*length), maxSize);
      return false;
    }
    Result<int> created = target->create();
    if (!created.ok()) {
      failure = created.error();
      return false;
    }
    fd = created.value();
    disposition = Disposition::Store;
    return true;
  }

  // Deletes a file this exchange created and has not finished.
  void discardFile() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    target->remove();
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) {
  Hop& hop = *static_cast<Hop*>(userdata);
  std::size_t len = size * count;
  if (hop.headersDone) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) answers come before the final one and are forgotten.
    hop.responseHeaders.clear();
    std::size_t sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    hop.status = status;
    return len;
  }
  if (line.empty()) {
    if (hop.status < 200) return len;  // end of an interim answer
    hop.headersDone = true;
    return hop.decide() ? len : 0;  // 0 makes libcurl stop the transfer
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop.responseHeaders.empty()) {
    hop.responseHeaders.back().second += " ";
    hop.responseHeaders.back().second += trimBlanks(line);
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    hop.responseHeaders.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                                     std::string(trimBlanks(line.substr(colon + 1))));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  Hop& hop = *static_cast<Hop*>(userdata);
  std::size_t len = size * count;
  switch (hop.disposition) {
    case Hop::Disposition::Redirect:
      hop.discarded += len;
      return hop.discarded > kRedirectBodySlurp ? 0 : len;
    case Hop::Disposition::Store:
      break;
    case Hop::Disposition::None:
      return 0;
  }
  // Keep at most one byte beyond the cap: enough to know the cap was exceeded.
  std::int64_t room = hop.maxSize + 1 - hop.written;
  std::size_t take = room <= 0 ? 0 : std::min<std::size_t>(len, static_cast<std::size_t>(room));
  std::size_t done = 0;
  while (done < take) {
    ssize_t n = ::write(hop.fd, data + done, take - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      hop.failure = Wrap("failed to save file", PathError("write", hop.target->display(), errno));
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  hop.written += static_cast<std::int64_t>(take);
  return take == len ? len : 0;
}

// libcurl asks about once a second even while nothing arrives; a non-zero answer aborts the
// transfer with CURLE_ABORTED_BY_CALLBACK. The call's deadline needs no look here: it is part of
// the transfer's own timeout. The bytes received so far go to the caller as progress, against
// the announced length when there is one.
int onProgress(void* userdata, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  const CallContext& ctx = *static_cast<const CallContext*>(userdata);
  if (ctx.Done()) return 1;
  if (now > 0 && ctx.WantsProgress()) {
    ctx.Progress(static_cast<double>(now), total > 0 ? std::optional<double>(static_cast<double>(total)) : std::nullopt,
                 "downloaded " + std::to_string(now) + " bytes");
  }
  return 0;
}

// Hosts that never go through a proxy, whatever the environment says: the loopback ones.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

struct Exchange {
  CURL* curl;
  const CallContext* ctx;
  bool skipTLSVerify;
  const std::string* body;
  std::string noProxy;
  char errorBuffer[CURL_ERROR_SIZE];

  // Sends one request; the hop's fields tell what came back.
  CURLcode perform(Hop& hop, std::chrono::milliseconds remaining, HeaderList& list) {
    curl::easy_reset(curl);  // keeps the connection cache for the next hop
    list.reset();
    auto add = [&](const std::string& line) { list.reset(curl::slist_append(list.release(), line.c_str())); };
    for (const auto& [name, value] : hop.headers) {
      if (writtenByClientLibrary(name)) continue;
      std::string_view v = trimBlanks(value);
      add(v.empty() ? name + ";" : name + ": " + std::string(v));  // "Name;" sends an empty value
    }
    // libcurl's own defaults that a plain HTTP client would not send.
    if (!hop.headers.contains("Accept")) add("Accept:");
    if (!hop.headers.contains("Expect")) add("Expect:");

    errorBuffer[0] = '\0';
    curl::easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    curl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));
    curl::easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl::easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl::easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
    curl::easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl::easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl::easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl::easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl::easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    curl::easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl::easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl::easy_setopt(curl, CURLOPT_XFERINFODATA, ctx);
    if (skipTLSVerify) {
      curl::easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl::easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (hop.method == "HEAD") {
      curl::easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl::easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      bool expectsBody = hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
      if (hop.sendBody || expectsBody) {
        // With no body these methods still declare "Content-Length: 0".
        // libcurl does not copy the body: it stays in the request until the download ends.
        curl::easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.sendBody ? body->size() : 0));
        curl::easy_setopt(curl, CURLOPT_POSTFIELDS, hop.sendBody ? body->c_str() : "");
        if (!hop.headers.contains("Content-Type")) add("Content-Type:");  // libcurl would say form data
      }
    }
    curl::easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    return curl::easy_perform(curl);
  }
};

}  // namespace

Result<DownloadFileResponse> downloadWithSizeCap(Service& service, const DownloadFileRequest& req, std::int64_t maxSize,
                                                 const CallContext& ctx) {
  if (Status st = service.validateDownloadFileRequest(req); !st.ok()) return st.error();
  if (Status done = ctx.Err(); !done.ok()) return done.error();
  Result<ClientPath> confined = service.confinePath(req.Path);
  if (!confined.ok()) return confined.error();
  const std::string& path = confined->abs;
  {
    // Refused now when it leads out, and its parent made now; the file itself is opened only when
    // the body comes (DownloadTarget), resolved beneath the root again at that moment.
    Result<Beneath> b = Beneath::Open(service, true);
    if (!b.ok()) return Wrap("failed to create parent directory", b.error());
    Result<UniqueFD> there = b->open(*confined, O_PATH);
    if (!there.ok() && there.error().Is(ErrOutsideSandbox())) return there.error();
    if (!confined->rel.empty()) {
      Result<UniqueFD> parent = b->mkdirAll(*confined, confine::ParentRel(confined->rel));
      if (!parent.ok()) {
        if (parent.error().Is(ErrOutsideSandbox())) return parent.error();
        return Wrap("failed to create parent directory", parent.error());
      }
    }
  }
  DownloadTarget target(service, *confined);

  std::string method = req.Method.empty() ? "GET" : req.Method;
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  std::int64_t timeout = req.Timeout <= 0 ? kDefaultDownloadTimeout : std::min(req.Timeout, kMaxDownloadTimeout);

  const Logger& logger = service.GetLogger();
  // User information stays out of the logs; error texts hide the password as HTTP clients do.
  const std::string logURL = redactPassword(req.URL, "[REDACTED]");
  if (req.SkipTLSVerify) {
    logger.Warn("skipping TLS certificate verification - this is insecure and should only be used in development",
                {{"url", logURL}});
  }

  if (std::string why; curl::Load(&why) != CURLE_OK) {
    return Wrap("failed to create HTTP request", Error(lowerFirstWord(why)));
  }
  Result<ParsedURL> first = parseURL(nullptr, req.URL);
  if (!first.ok()) {
    return Wrap("failed to create HTTP request",
                Error("parse " + util::Quote(redactPassword(req.URL, "***")) + ": " + first.error().message()));
  }
  EasyHandle curl(curl::easy_init());
  if (!curl) return Wrap("failed to create HTTP request", Error("cannot create an HTTP client"));

  HeaderMap headers;
  if (req.Headers) {
    for (const auto& [name, value] : *req.Headers) headers[CanonicalHeaderKey(name)] = value;
  }
  if (auto it = headers.find("User-Agent"); it == headers.end() || it->second.empty()) {
    headers["User-Agent"] = std::string(kDownloadUserAgent);
  }

  logger.Info("downloading file", {{"url", logURL}, {"method", method}, {"path", path}, {"timeout", timeout}});

  // Errors of the exchange read like an HTTP client's: `Get "http://host/x": <cause>`.
  const std::string op = method.substr(0, 1) + util::ToLowerASCII(method.substr(1));
  auto downloadError = [&](std::string_view url, std::string_view cause) {
    return Wrap("failed to download file",
                Error(op + " " + util::Quote(redactPassword(url, "***")) + ": " + std::string(cause)));
  };
  // The same for a stopped call, still recognisable as the call's error.
  auto stoppedError = [&](std::string_view url, const Error& cause) {
    return Wrap("failed to download file",
                WrapKeepText(op + " " + util::Quote(redactPassword(url, "***")) + ": " + cause.message(), cause));
  };
  for (const auto& [name, value] : headers) {
    if (!validHeaderName(name)) return downloadError(req.URL, "invalid header field name " + util::Quote(name));
    if (!validHeaderValue(value)) return downloadError(req.URL, "invalid header field value for " + util::Quote(name));
  }
  if (hostMissing(req.URL)) return downloadError(req.URL, "http: no Host in request URL");

  Exchange exchange{curl.get(), &ctx, req.SkipTLSVerify, &req.Body, noProxyList(), {}};
  HeaderList list;
  // The call's deadline bounds the transfer too when it comes first; a timeout is then the call's
  // and says so, even when libcurl's millisecond timer fires a moment before the deadline itself.
  const Clock::time_point ownDeadline = Clock::now() + std::chrono::seconds(timeout);
  const bool callDeadlineFirst = ctx.Deadline() < ownDeadline;
  const Clock::time_point deadline = callDeadlineFirst ? ctx.Deadline() : ownDeadline;
  auto stoppedByCall = [&](CURLcode rc) -> std::optional<Error> {
    if (Status done = ctx.Err(); !done.ok()) return done.error();
    if (rc == CURLE_OPERATION_TIMEDOUT && callDeadlineFirst) return ErrDeadlineExceeded();
    return std::nullopt;
  };

  Hop hop;
  hop.url = first->url;
  hop.method = method;
  hop.sendBody = !req.Body.empty();
  hop.headers = headers;
  std::string displayURL = req.URL;  // the URL as the error texts show it
  std::string scheme = first->scheme;
  std::size_t requests = 0;

  for (;;) {
    if (scheme != "http" && scheme != "https") {
      return downloadError(displayURL, "unsupported protocol scheme " + util::Quote(scheme));
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (std::optional<Error> stop = stoppedByCall(remaining.count() <= 0 ? CURLE_OPERATION_TIMEDOUT : CURLE_OK)) {
      return stoppedError(displayURL, *stop);
    }
    if (remaining.count() <= 0) return downloadError(displayURL, kTimeoutAwaitingHeaders);

    hop.target = &target;
    hop.maxSize = maxSize;
    ++requests;
    CURLcode rc = exchange.perform(hop, remaining, list);

    if (hop.failure) {
      hop.discardFile();
      return *hop.failure;
    }
    if (hop.disposition == Hop::Disposition::Store) {
      if (hop.written > maxSize) {
        hop.discardFile();
        return sizeError(hop.written, maxSize);
      }
      if (std::optional<Error> stop = rc != CURLE_OK ? stoppedByCall(rc) : std::nullopt) {
        hop.discardFile();
        return Wrap("failed to save file", *stop);
      }
      if (rc != CURLE_OK) {
        std::string cause =
            rc == CURLE_OPERATION_TIMEDOUT ? std::string(kTimeoutReadingBody) : curlText(rc, exchange.errorBuffer);
        hop.discardFile();
        return Wrap("failed to save file", Error(cause));
      }
      int fd = std::exchange(hop.fd, -1);
      if (::close(fd) != 0) {
        int err = errno;
        target.remove();
        return Wrap("failed to save file", PathError("close", path, err));
      }
      break;
    }
    if (hop.disposition != Hop::Disposition::Redirect) {
      if (std::optional<Error> stop = rc != CURLE_OK ? stoppedByCall(rc) : std::nullopt) {
        return stoppedError(displayURL, *stop);
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) return downloadError(displayURL, kTimeoutAwaitingHeaders);
      return downloadError(displayURL, rc == CURLE_OK ? "server sent no response" : curlText(rc, exchange.errorBuffer));
    }

    // A redirect: the next request is built from the original one, as the status asks.
    std::string location = hop.responseHeader("Location");
    Result<ParsedURL> next = parseURL(&hop.url, location);
    if (!next.ok()) {
      return downloadError(displayURL,
                           "failed to parse Location header " + util::Quote(location) + ": " + next.error().message());
    }
    if (requests >= kMaxRedirects) {
      return Wrap("failed to download file", Error(op + " " + util::Quote(redactPassword(location, "***")) +
                                                   ": stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    Hop following;
    following.url = next->url;
    following.method = hop.method;
    following.sendBody = hop.sendBody;
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      // Only 307 and 308 promise that the method and body may be repeated.
      if (following.method != "GET" && following.method != "HEAD") following.method = "GET";
      following.sendBody = false;
    }
    following.headers = headers;
    if (!sameOrigin(next.value(), first.value())) {
      std::erase_if(following.headers, [](const auto& h) { return isSensitiveHeader(h.first); });
    }
    // The page that pointed here, unless that would leak an https address to a plain-http site;
    // another origin gets only its origin, since a query often carries keys (?token=, ?sig=).
    if (!(scheme == "https" && next->scheme == "http") && !following.headers.contains("Referer")) {
      Result<ParsedURL> here = parseURL(nullptr, hop.url);
      std::string ref =
          here.ok() && !sameOrigin(next.value(), here.value()) ? refererOrigin(here.value()) : refererText(hop.url);
      if (!ref.empty()) following.headers["Referer"] = ref;
    }
    scheme = next->scheme;
    displayURL = next->url;
    hop = std::move(following);
  }

  DownloadFileResponse resp;
  resp.Success = true;
  resp.Message = "file downloaded successfully";
  Result<std::string> rel = confine::RelativePath(service.SandboxDir(), path);
  resp.SandboxPath = rel.ok() ? rel.value() : req.Path;
  resp.AbsolutePath = path;
  resp.Size = hop.written;
  resp.ContentType = hop.responseHeader("Content-Type");
  logger.Info("file downloaded successfully", {{"url", logURL}, {"path", path}, {"size", resp.Size}});
  return resp;
}

}  // namespace harborvault::sandbox::download

namespace harborvault::sandbox {

Result<DownloadFileResponse> Service::DownloadFile(const DownloadFileRequest& req, const CallContext& ctx) {
  return download::downloadWithSizeCap(*this, req, download::kMaxDownloadSize, ctx);
}

}  // namespace harborvault::sandbox
