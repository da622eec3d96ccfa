// Where download_file's body goes: the target file, created beneath the sandbox root descriptor
// at the moment the body is about to arrive and removed again through the directory it was made
// in. Internal to download.cpp.
#pragma once

#include <optional>
#include <string>

#include "sandbox/confine/beneath.hpp"
#include "sandbox/confine/resolve.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox::download {

// Created by a fresh root open, then the parent resolved beneath it, then the file inside that
// directory; never by the name checked when the download began, so a directory swapped for a link
// while the server was slow cannot lead the body out.
class DownloadTarget {
 public:
  DownloadTarget(const Service& service, confine::ClientPath path) : service(service), path(std::move(path)) {}

  const std::string& display() const { return path.abs; }

  // The file, opened for writing and emptied; errors read "failed to create file: ...".
  Result<int> create();

  // Removes the entry the file was created as (a link there goes, as unlink would take it).
  void remove();

 private:
  const Service& service;
  const confine::ClientPath path;
  std::optional<confine::ParentEntry> parent;
};

}  // namespace harborvault::sandbox::download
