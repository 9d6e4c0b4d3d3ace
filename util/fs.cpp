/*
 * Path and file helpers over POSIX calls, with failures returned as Error values from sysError so
 * messages read "OP PATH: reason". cleanPath works on text alone; joinPath and makeDirs build on
 * it. readFile and writeFile hold their descriptor in Fd and retry a read or write that fails with
 * EINTR. pathExists and isDirectory use stat and so follow symbolic links, and makeDirs uses
 * isDirectory both to return early and to accept a directory that already exists when mkdir runs.
 */
#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/fd.hpp"

namespace kelvo {

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The test is <= so the element after the last slash, or the whole path when there is no slash,
  // is also taken; pos then becomes size()+1 and the loop ends.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    // A ".." on a relative path with nothing left to pop is kept, so "a/../.." gives "..", while
    // on a rooted path it is dropped, so "/.." gives "/".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  // A path whose elements all cancel, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // An empty `a` would otherwise put a "/" before `b` and root it; an absolute `b` is appended
  // under `a`, so joinPath("x", "/y") gives "x/y".
  if (a.empty()) {
    return cleanPath(b);
  }
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(err);
  return Error{std::move(message), nullptr};
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(sysError("open", path, errno));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(sysError("read", path, errno));
    }
    // A read of 0 bytes is end of file; the content so far is the whole file.
    if (n == 0) {
      return content;
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t createMode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode));
  if (!fd) {
    return std::unexpected(sysError("open", path, errno));
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(sysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // release takes the descriptor out of Fd so it is closed once, here, with its result checked;
  // the early returns above leave closing to Fd.
  if (::close(fd.release()) != 0) {
    return std::unexpected(sysError("close", path, errno));
  }
  return {};
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  if (isDirectory(path)) {
    return {};
  }
  std::string clean = cleanPath(path);
  size_t slash = clean.rfind('/');
  // A slash at index 0 means the parent is "/", which is not recursed into. "x/y/z" recurses to
  // "x/y" and then "x", so the directories are made outermost first.
  if (slash != std::string::npos && slash > 0) {
    auto parent = makeDirs(clean.substr(0, slash), mode);
    if (!parent) {
      return parent;
    }
  }
  // EEXIST counts as success only when the path is a directory; an existing file still fails with
  // "mkdir PATH: ...".
  if (::mkdir(clean.c_str(), mode) != 0 && !(errno == EEXIST && isDirectory(clean))) {
    return std::unexpected(sysError("mkdir", clean, errno));
  }
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(sysError("remove", path, errno));
  }
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> listDirSorted(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return std::unexpected(sysError("open", path, errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  // readdir returns entries in no set order, so sorting gives callers the same list each time.
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace kelvo
