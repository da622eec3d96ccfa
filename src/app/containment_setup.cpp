/*
 * Turns the command containment options into checked settings, builds the Containment from them
 * and, on request, applies it to the server process itself. SetUpContainment runs
 * ContainmentSettingsOf first, so a bad path stops the work before anything is made. ConfineServer
 * needs the object made there and comes last. Bad settings are errors, while protection the kernel
 * cannot give is only logged as a warning.
 */
#include "app/containment_setup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "sandbox/confine/paths.hpp"

namespace harborvault::app {

namespace {

using sandbox::confine::CleanPath;

// A relative TMPDIR is ignored like an unset one, and /tmp is used.
std::string tempBase() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && t[0] == '/' ? CleanPath(t) : std::string("/tmp");
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

Result<sandbox::confine::ContainmentSettings> ContainmentSettingsOf(const Options& options,
                                                                    const std::string& sandboxDir) {
  sandbox::confine::ContainmentSettings s;
  s.enabled = options.commandContainment != "off";
  s.network = options.commandNetwork != "off";
  s.read = options.commandRead == "system" ? sandbox::confine::CommandRead::System : sandbox::confine::CommandRead::All;
  std::string_view rest = options.commandWritable;
  while (!rest.empty()) {
    // Takes one entry per pass; "/a,,/b" gives /a and /b, the empty entry being skipped. Blanks
    // are not trimmed, so in "/a, /b" the second entry starts with a space and is refused as not
    // absolute.
    std::size_t comma = rest.find(',');
    std::string dir(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (dir.empty()) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (dir[0] != '/' || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error("-command-writable: " + dir + " is not an existing directory given by its absolute path");
    }
    s.writable.push_back(CleanPath(dir));
  }
  // Unlike the writable directories, the cache directory is not required to exist at this point.
  if (options.commandCacheDir.empty()) {
    s.cacheDir = sandbox::confine::JoinPath(sandboxDir, kDefaultCacheDirName);
  } else if (options.commandCacheDir[0] != '/') {
    return Error("-command-cache-dir: " + options.commandCacheDir + " is not an absolute path");
  } else {
    s.cacheDir = CleanPath(options.commandCacheDir);
  }
  return s;
}

Result<std::shared_ptr<sandbox::process::Containment>> SetUpContainment(const Options& options,
                                                                        const std::string& sandboxDir,
                                                                        const Logger& logger) {
  Result<sandbox::confine::ContainmentSettings> settings = ContainmentSettingsOf(options, sandboxDir);
  if (!settings.ok()) return settings.error();
  Result<std::shared_ptr<sandbox::process::Containment>> made =
      sandbox::process::Containment::Make(settings.value(), sandboxDir, tempBase());
  if (!made.ok()) return made.error();
  // Refers into the object that made owns, so it is valid only while made is.
  const sandbox::process::Containment& c = *made.value();
  logger.Info("command containment", {{"containment", c.Name()},
                                      {"network", c.Network(false) ? "on" : "off"},
                                      {"read", options.commandRead},
                                      {"temp_dir", c.TempParent()},
                                      {"cache_dir", settings->cacheDir}});
  // Missing parts do not fail the call: the caller still gets a containment, with less enforced.
  if (!c.Missing().empty()) logger.Warn("command containment degraded: " + joined(c.Missing()));
  return made;
}

bool ConfineServer(const Options& options, const sandbox::process::Containment& containment, const Logger& logger) {
  // False covers both "not asked for" and "could not"; Main keeps the service's root open only on
  // true.
  if (options.selfContainment == "off" || !containment.Settings().enabled) return false;
  if (Status st = containment.ConfineServer(); !st.ok()) {
    logger.Warn("server self-containment unavailable", {{"error", st.error()}});
    return false;
  }
  logger.Info("server self-containment", {{"writes", "sandbox, command temporary and cache directories, devices"}});
  return true;
}

}  // namespace harborvault::app
