/*
 * Hands the caller the portal key stored at a path, making the file on first use. LoadOrCreateKey
 * opens the file and gives the descriptor to readKey, which checks and reads it; createKey runs
 * only when no file exists. createKey does not return the bytes it made: the next pass opens the
 * file again, so a new key goes through the same checks as an old one, and competing starts agree
 * on whichever file was linked.
 */
#include "secrets/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/rand.h>

namespace tessivar::secrets {
namespace {

Error Problem(const std::string& path, std::string_view what) {
  return Error("problem with the portal key file \"" + path + "\": " + std::string(what));
}

Error SystemProblem(const std::string& path, std::string_view what, int err) {
  return Problem(path, std::string(what) + ": " + std::strerror(err));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// For the directory sync in createKey: "/srv/a.key" gives "/srv", "/a.key" gives "/", and a bare
// "a.key" gives "." for the working directory.
std::string Directory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Result<Key> readKey(const std::string& path, int fd) {
  struct stat st {};
  // Inspecting the open descriptor, not the path, ties these checks to the very file read below,
  // even if the name changes hands meanwhile. For the mode, 0640 & 077 is 040 and is refused,
  // while 0600 gives 0 and passes.
  if (::fstat(fd, &st) != 0) return {{}, SystemProblem(path, "cannot inspect it", errno)};
  if (!S_ISREG(st.st_mode)) return {{}, Problem(path, "not a regular file")};
  if (st.st_uid != ::geteuid()) return {{}, Problem(path, "owned by another user")};
  if ((st.st_mode & 077) != 0) {
    return {{}, Problem(path, "the group or others may access it; make it private with chmod 600")};
  }
  Key key;
  std::size_t got = 0;
  while (got < key.bytes.size()) {
    const ssize_t n = ::read(fd, key.bytes.data() + got, key.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, SystemProblem(path, "cannot read it", errno)};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The loop above stops at a full key, so one more read tells a whole key from a longer file: 31
  // bytes leave `got` short, 33 bytes make `more` 1.
  unsigned char extra = 0;
  ssize_t more = 0;
  do {
    more = ::read(fd, &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (got != key.bytes.size() || more != 0) {
    return {{}, Problem(path, "it does not hold exactly " + std::to_string(key.bytes.size()) + " bytes")};
  }
  return {key, {}};
}

Error writeAll(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A new key in a private temporary file, then linked to `path`: link never replaces, so a key
// another start made meanwhile wins and is read instead.
Result<Key> createKey(const std::string& path) {
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return {{}, Problem(path, "the random source gave no key")};
  }
  // The temporary file sits beside the target because a hard link cannot cross file systems.
  // mkostemp overwrites the X's in place, hence the writable, NUL-terminated copy.
  std::string temp = path + ".new-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600 whatever the umask
  if (fd < 0) return {{}, SystemProblem(path, "cannot create it", errno)};
  temp.assign(name.data());
  // Kept rather than returned at once, so that the unlink below runs on failure too. The bytes are
  // synced before the link gives them their final name.
  Error failed;
  {
    Descriptor file(fd);
    if (Error err = writeAll(fd, key.bytes.data(), key.bytes.size())) {
      failed = Problem(path, "cannot write it: " + err.text());
    } else if (::fsync(fd) != 0) {
      failed = SystemProblem(path, "cannot write it", errno);
    }
  }
  if (!failed && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    failed = SystemProblem(path, "cannot create it", errno);
  }
  ::unlink(temp.c_str());
  if (failed) return {{}, failed};
  if (const int dir = ::open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};  // read back below, whoever linked it
}

}  // namespace

std::string KeyPathFor(std::string_view state_file) { return std::string(state_file) + ".key"; }

Result<Key> LoadOrCreateKey(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      Descriptor file(fd);
      return readKey(path, fd);
    }
    if (errno == ELOOP) return {{}, Problem(path, "it is a symbolic link")};
    if (errno != ENOENT) return {{}, SystemProblem(path, "cannot open it", errno)};
    // Only the first pass creates; the second just opens the result, and a file missing again ends
    // in the error below.
    if (attempt == 0) {
      auto created = createKey(path);
      if (created.err) return created;
    }
  }
  return {{}, Problem(path, "it vanished right after it was created")};
}

}  // namespace tessivar::secrets
