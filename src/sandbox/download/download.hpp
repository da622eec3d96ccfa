// download_file's limits and the pieces of it that are worth reaching on their own: the download
// with its size cap as a parameter, and the header-name canonical form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/service.hpp"

namespace harborvault::sandbox::download {

inline constexpr std::int64_t kMaxDownloadSize = 1073741824;  // bytes stored at most (1 GiB)
inline constexpr std::int64_t kDefaultDownloadTimeout = 30;   // seconds, for a timeout of 0 or less
inline constexpr std::int64_t kMaxDownloadTimeout = 300;      // seconds; larger requests are lowered
inline constexpr std::size_t kMaxRedirects = 10;              // requests in one chain before refusing
inline constexpr std::string_view kDownloadUserAgent = "harborvault/1.0.1";

// Service::DownloadFile with the stored-size cap as a parameter. DownloadFile passes
// kMaxDownloadSize; a test passes a few kilobytes so that the cap can be exceeded without moving a
// gigabyte. Nothing else should call it.
Result<DownloadFileResponse> downloadWithSizeCap(Service& service, const DownloadFileRequest& req, std::int64_t maxSize,
                                                 const CallContext& ctx = {});

// The canonical form of a header name: the first letter and every letter after a dash upper case,
// the rest lower case ("content-TYPE" -> "Content-Type"). A name holding a byte that may not appear
// in a header name is returned as it is (and refused when the request is sent).
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace harborvault::sandbox::download
