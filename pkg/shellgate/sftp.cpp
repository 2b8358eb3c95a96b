/*
 * Answers SFTP version 3 requests against one folder, working on byte buffers and leaving the
 * channel to its caller. Take appends client bytes to in_, Pump cuts out whole packets, Answer and
 * Dispatch hand each to a handler, and the handler builds its reply in out_, which the caller
 * sends and reports through Consumed. Handlers reach files through OpenBeneath, or through Parent
 * plus a call on the last name, so that lookups start at root_. With defer_writes_ set, a write is
 * parked in waiting_ and holds back later packets: the caller fetches it with TakeWrite, performs
 * it elsewhere and reports with WriteDone, which sends the answers and pumps on.
 */
#include "pkg/shellgate/sftp.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace shellgate {

namespace {

// Packet types as they stand on the wire, so the values are fixed. RequestName also needs kOpen to
// kSymlink to stay consecutive, because it indexes its table by the distance from kOpen.
enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatusReply = 101,
  kHandleReply = 102,
  kDataReply = 103,
  kNameReply = 104,
  kAttrsReply = 105,
};

// Bits of the flags word that opens an attribute block. They tell which fields follow, and a field
// whose bit is clear takes no bytes at all, so ReadAttrs must test them in the order of the wire.
constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrUidGid = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrTimes = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// Bits of the flags in an open request. Write, create and truncate together are 0x1a, which Open
// treats as a new upload; write, append and create are 0xe, which on an existing file means
// appending in place.
constexpr std::uint32_t kOpenRead = 0x1;
constexpr std::uint32_t kOpenWrite = 0x2;
constexpr std::uint32_t kOpenAppend = 0x4;
constexpr std::uint32_t kOpenCreate = 0x8;
constexpr std::uint32_t kOpenTruncate = 0x10;
constexpr std::uint32_t kOpenExclusive = 0x20;

const char* RequestName(std::uint8_t type) {
  static const char* const kNames[] = {"open",     "close",   "read",    "write",    "lstat",
                                       "fstat",    "setstat", "fsetstat", "opendir", "readdir",
                                       "remove",   "mkdir",   "rmdir",   "realpath", "stat",
                                       "rename",   "readlink", "symlink"};
  // Type 5 gives index 2, "read". The range check keeps replies and unknown types away from the
  // table.
  if (type >= kOpen && type <= kSymlink) return kNames[type - kOpen];
  return type == 200 ? "extended" : "unknown";
}

// Names per directory-read answer.
constexpr int kNamesPerReply = 100;

// The return after the switch serves values outside the enumeration, which Trace can produce
// because it casts a number read back from the reply.
const char* StatusText(SftpStatus st) {
  switch (st) {
    case SftpStatus::kOk: return "Success";
    case SftpStatus::kEof: return "End of file";
    case SftpStatus::kNoSuchFile: return "No such file";
    case SftpStatus::kPermissionDenied: return "Permission denied";
    case SftpStatus::kFailure: return "Failure";
    case SftpStatus::kBadMessage: return "Bad message";
    case SftpStatus::kOpUnsupported: return "Operation unsupported";
  }
  return "Failure";
}

// The client path as one below the drop folder ("." for the folder itself).
std::string BelowRoot(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The leading slashes have to go because RESOLVE_BENEATH refuses absolute paths: "/a/b" becomes
  // "a/b", and "/" becomes ".". Inner ".." elements stay and are judged by the kernel during the
  // lookup.
  return path.empty() ? std::string(".") : std::string(path);
}

// Only the permission bits: set-id and sticky bits never reach a file that root may later move,
// and nothing is left that others could write.
mode_t PermissionBits(std::uint32_t mode) { return static_cast<mode_t>(mode) & kUploadModeMask; }

std::string ProcPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// The attribute block of a request. A field means something only when its bit is set in flags;
// otherwise it is zero, which must not be taken for a size or mode the client asked for.
struct Attrs {
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t perms = 0;
  std::uint32_t atime = 0, mtime = 0;
};

// The "ls -l" style line that goes with each name in a directory answer. Owner and group are shown
// as numbers and the time is in UTC.
std::string LongName(const std::string& name, const struct stat& st) {
  char perms[11] = "----------";
  if (S_ISDIR(st.st_mode)) perms[0] = 'd';
  if (S_ISLNK(st.st_mode)) perms[0] = 'l';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // The mask walks from owner read (0400) down to others' execute (0001). A plain file of mode
    // 0644 comes out as "-rw-r--r--".
    if (st.st_mode & (0400 >> i)) perms[i + 1] = rwx[i];
  }
  char when[32] = "";
  std::tm tm{};
  const std::time_t t = st.st_mtime;
  if (::gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%b %e %H:%M", &tm);
  return fmt::format("{} {:>4} {:<8} {:<8} {:>8} {} {}", perms, st.st_nlink, st.st_uid, st.st_gid,
                     st.st_size, when, name);
}

}  // namespace

// Works on the text alone, without looking at the disk, so the path need not exist. "/a/./b/../c"
// gives "/a/c", a ".." at the top is dropped, and an empty path gives "/".
std::string CleanSftpPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Opens a client path relative to `root` and returns a descriptor the caller must close, or -1
// with errno set. Symbolic links that stay below the root are followed unless the caller adds
// O_NOFOLLOW.
int OpenBeneath(int root, std::string_view path, int flags, mode_t mode) {
  const std::string rel = BelowRoot(path);
  // The kernel reads the path up to the first zero byte, so a name with one inside would open
  // something other than what the client sent: "a", a zero and "b" would open "a".
  if (rel.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // A ".." or a link that leads above the root fails with EXDEV, as does an absolute link, even
  // one that points back inside. SendErrno turns that into "Permission denied".
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
  }
}

// Reads the fields of one packet; any read past its end marks it bad and yields zeros.
class SftpServer::Reader {
 public:
  // Holds no copy: the packet must outlive the reader, and the views String returns point into it.
  // A handler that keeps data past its own call has to copy it, as Write does for a deferred
  // write.
  Reader(const char* p, std::size_t len) : p_(p), left_(len) {}
  bool ok() const { return ok_; }
  std::uint8_t U8() {
    if (!Need(1)) return 0;
    const auto v = static_cast<std::uint8_t>(*p_);
    Skip(1);
    return v;
  }
  std::uint32_t U32() {
    if (!Need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(p_[i]);
    Skip(4);
    return v;
  }
  std::uint64_t U64() {
    // The high half is read in a statement of its own, since the order of two U32 calls within one
    // expression would not be fixed.
    const std::uint64_t hi = U32();
    return (hi << 32) | U32();
  }
  std::string_view String() {
    const std::uint32_t n = U32();
    if (!Need(n)) return {};
    std::string_view s(p_, n);
    Skip(n);
    return s;
  }
  Attrs ReadAttrs() {
    Attrs a;
    a.flags = U32();
    if (a.flags & kAttrSize) a.size = U64();
    if (a.flags & kAttrUidGid) {
      a.uid = U32();
      a.gid = U32();
    }
    if (a.flags & kAttrPermissions) a.perms = U32();
    if (a.flags & kAttrTimes) {
      a.atime = U32();
      a.mtime = U32();
    }
    if (a.flags & kAttrExtended) {
      const std::uint32_t n = U32();
      // The count comes from the client, so the loop also stops at the first read past the end. A
      // claimed count of four billion pairs in a short packet ends as soon as the bytes run out.
      for (std::uint32_t i = 0; i < n && ok_; ++i) {
        String();
        String();
      }
    }
    return a;
  }

 private:
  bool Need(std::size_t n) {
    // Compares with what is left instead of adding to the position, so a huge length cannot wrap
    // around. Once ok_ is false it stays false, which lets handlers read all their fields first
    // and check once.
    if (ok_ && n <= left_) return true;
    ok_ = false;
    return false;
  }
  void Skip(std::size_t n) {
    p_ += n;
    left_ -= n;
  }
  const char* p_;
  std::size_t left_;
  bool ok_ = true;
};

namespace {

void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void PutU64(std::string& out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
  PutU32(out, static_cast<std::uint32_t>(v));
}
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
// The fields must follow the flags in the same order as ReadAttrs takes them. The mode goes out
// whole, with its file type bits, from which a client can tell directories from files.
void PutAttrs(std::string& out, const struct stat& st) {
  PutU32(out, kAttrSize | kAttrUidGid | kAttrPermissions | kAttrTimes);
  PutU64(out, static_cast<std::uint64_t>(st.st_size));
  PutU32(out, st.st_uid);
  PutU32(out, st.st_gid);
  PutU32(out, st.st_mode);
  PutU32(out, static_cast<std::uint32_t>(st.st_atime));
  PutU32(out, static_cast<std::uint32_t>(st.st_mtime));
}

}  // namespace

SftpServer::SftpServer(int root) : root_(root) {}

// Uploads the client never closed are abandoned here, so their names stay as they were. The folder
// descriptor root_ is not closed by this body.
SftpServer::~SftpServer() {
  for (auto& h : handles_) Release(h);
}

// Returns how many bytes were taken; the caller keeps the rest and offers it again. With
// `past_cap` everything is taken whatever the cap. Pump runs even when nothing fits, so a call
// with no data also gets held packets moving once there is output room.
std::size_t SftpServer::Take(const char* data, std::size_t len, bool past_cap) {
  if (Failed()) return len;  // the session is ending: nothing more is read
  if (in_off_ > 0 && in_off_ == in_.size()) {
    in_.clear();
    in_off_ = 0;
  }
  const std::size_t room = kSftpInputCap > Held() ? kSftpInputCap - Held() : 0;
  const std::size_t take = past_cap ? len : std::min(len, room);
  // Answered packets leave a used stretch at the front of in_. It is cut off only when the buffer
  // would otherwise outgrow the cap, which saves moving the remaining bytes after each packet.
  if (in_off_ > 0 && in_.size() + take > kSftpInputCap) {
    in_.erase(0, in_off_);
    in_off_ = 0;
  }
  in_.append(data, take);
  Pump();
  return take;
}

void SftpServer::Pump() {
  // Stops once kSftpOutputCap bytes of answers wait to be sent, so a client that asks without
  // reading cannot make out_ grow without end. The packets left over stay in in_ until the next
  // call.
  while (!Failed() && Output().size() < kSftpOutputCap && Held() >= 4) {
    const char* p = in_.data() + in_off_;
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<std::uint8_t>(p[i]);
    // The length counts what follows its own four bytes. Zero would leave no room for a type, and
    // an oversized one is refused at once, before its body is waited for.
    if (len == 0 || len > kSftpMaxPacket) {
      error_ = fmt::format("packet of {} bytes refused (at most {})", len, kSftpMaxPacket);
      return;
    }
    // With 10 bytes held and a length of 20, only 6 bytes of the body are there, so in_off_ stays
    // put and the length is read again on the next call.
    if (Held() - 4 < len) return;  // the rest of it has not come yet
    if (waiting_) {
      // Nothing passes the waiting write but a write that follows on in the same file: it
      // joins it.
      if (!JoinWrite(p + 4, len)) break;
      in_off_ += 4 + len;
      continue;
    }
    in_off_ += 4 + len;
    Answer(p + 4, len);
  }
  if (in_off_ == in_.size()) {
    in_.clear();
    in_off_ = 0;
  }
}

// Drops sent bytes from the front of out_, moving the rest only when the sent part has passed
// kSftpOutputCap. It does not call Pump. Offsets into out_ such as packet_start_ go stale here, so
// Dispatch and Begin set it anew for each answer.
void SftpServer::Consumed(std::size_t n) {
  out_off_ += std::min(n, out_.size() - out_off_);
  if (out_off_ == out_.size()) {
    out_.clear();
    out_off_ = 0;
  } else if (out_off_ > kSftpOutputCap) {
    out_.erase(0, out_off_);
    out_off_ = 0;
  }
}

// Handles one whole packet, without its length field. The first must be init and there may be only
// one; breaking that order sets error_, which ends the session, whereas a request that merely
// fails gets a status reply.
void SftpServer::Answer(const char* p, std::size_t len) {
  Reader r(p, len);
  const std::uint8_t type = r.U8();
  if (type == kInit) {
    r.U32();  // the client's version: we answer 3, which every client still speaks
    if (initialised_) {
      error_ = "second init packet";
      return;
    }
    initialised_ = true;
    Begin(kVersion, 3);  // the version takes the place of the id
    Finish();
    return;
  }
  if (!initialised_) {
    error_ = fmt::format("packet type {} before init", type);
    return;
  }
  const std::uint32_t id = r.U32();
  if (!r.ok()) {
    error_ = "packet too short for its id";
    return;
  }
  Dispatch(type, id, r);
  // Handlers check the reader before they act and return silently on a short packet, so this one
  // place turns it into the end of the session.
  if (!r.ok()) {
    // Drop whatever answer the short packet produced: the session ends on it.
    out_.resize(packet_start_);
    error_ = fmt::format("malformed packet of type {}", type);
    return;
  }
  Trace(type, id);
}

void SftpServer::Trace(std::uint8_t type, std::uint32_t id) {
  // 13 bytes are the length (4), type (1), id (4) and status code (4) of a reply. A deferred write
  // has added nothing yet, so it is skipped here and traced from WriteDone instead.
  if (!trace_ || out_.size() < packet_start_ + 13) return;  // no answer (yet)
  std::string outcome = "answered";
  if (static_cast<std::uint8_t>(out_[packet_start_ + 4]) == kStatusReply) {
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<std::uint8_t>(out_[packet_start_ + 9 + i]);
    outcome = StatusText(static_cast<SftpStatus>(code));
  }
  trace_(fmt::format("sftp {} (id {}): {}", RequestName(type), id, outcome));
}

void SftpServer::Dispatch(std::uint8_t type, std::uint32_t id, Reader& r) {
  // Set before the handler runs, so that Answer and Trace can tell where this request's reply
  // starts even when the handler sends none.
  packet_start_ = out_.size();
  switch (type) {
    case kOpen: return Open(id, r);
    case kClose: return Close(id, r);
    case kRead: return Read(id, r);
    case kWrite: return Write(id, r);
    case kLstat: return Stat(id, r, false);
    case kStat: return Stat(id, r, true);
    case kFstat: return FStat(id, r);
    case kSetstat: return SetStat(id, r, false);
    case kFsetstat: return SetStat(id, r, true);
    case kOpendir: return OpenDir(id, r);
    case kReaddir: return ReadDir(id, r);
    case kRemove: return Remove(id, r, false);
    case kRmdir: return Remove(id, r, true);
    case kMkdir: return MkDir(id, r);
    case kRealpath: return RealPath(id, r);
    case kRename: return Rename(id, r);
    case kSymlink:
      // A link could point at a host file that is later moved out of the folder by root.
      r.String();
      r.String();
      if (r.ok()) SendStatus(id, SftpStatus::kPermissionDenied);
      return;
    case kReadlink:
    default:
      SendStatus(id, SftpStatus::kOpUnsupported);
      return;
  }
}

// Starts a reply at the end of out_ with a length of zero. The caller appends the fields and must
// then call Finish; no second reply may begin in between, because both share packet_start_.
void SftpServer::Begin(std::uint8_t type, std::uint32_t id) {
  packet_start_ = out_.size();
  PutU32(out_, 0);  // length, set by Finish
  PutU8(out_, type);
  PutU32(out_, id);
}

void SftpServer::Finish() {
  // The length leaves out its own four bytes. A "Success" status is type 1, id 4, code 4, text 4 +
  // 7 and an empty language tag 4, so 24.
  const auto len = static_cast<std::uint32_t>(out_.size() - packet_start_ - 4);
  for (int i = 0; i < 4; ++i) out_[packet_start_ + i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
}

void SftpServer::SendStatus(std::uint32_t id, SftpStatus st) {
  Begin(kStatusReply, id);
  PutU32(out_, static_cast<std::uint32_t>(st));
  PutString(out_, StatusText(st));
  PutString(out_, "");
  Finish();
}

// Zero counts as success, so a handler can end with one call for both outcomes. Errors not named
// here, such as EEXIST or ENOSPC, reach the client as a plain "Failure".
void SftpServer::SendErrno(std::uint32_t id, int err) {
  switch (err) {
    case 0: return SendStatus(id, SftpStatus::kOk);
    case ENOENT:
    case ENOTDIR:
    case EBADF:
      return SendStatus(id, SftpStatus::kNoSuchFile);
    case EACCES:
    case EPERM:
    case EXDEV:  // the path would lead out of the drop folder
    case ELOOP:
      return SendStatus(id, SftpStatus::kPermissionDenied);
    default:
      return SendStatus(id, SftpStatus::kFailure);
  }
}

// A handle is the slot's index as four big-endian bytes, so slot 3 is 0, 0, 0, 3. FindHandle reads
// it back and refuses other lengths, indexes out of range and free slots.
void SftpServer::SendHandle(std::uint32_t id, int index) {
  Begin(kHandleReply, id);
  std::string h;
  PutU32(h, static_cast<std::uint32_t>(index));
  PutString(out_, h);
  Finish();
}

void SftpServer::SendAttrs(std::uint32_t id, const struct stat& st) {
  Begin(kAttrsReply, id);
  PutAttrs(out_, st);
  Finish();
}

// Takes the lowest free slot: with 0 and 2 in use it gives 1. On -1 the table is full and the
// descriptor still belongs to the caller, who must close it. Adding a slot can move the table, so
// pointers from FindHandle must not be kept across this call.
int SftpServer::NewHandle(bool dir, int fd, void* dirp) {
  std::size_t i = 0;
  while (i < handles_.size() && handles_[i].used) ++i;
  if (i == kSftpMaxHandles) return -1;
  if (i == handles_.size()) handles_.emplace_back();
  handles_[i] = OpenHandle{.used = true, .dir = dir, .fd = fd, .dirp = dirp};
  return static_cast<int>(i);
}

SftpServer::OpenHandle* SftpServer::FindHandle(std::string_view h) {
  if (h.size() != 4) return nullptr;
  std::uint32_t i = 0;
  for (char c : h) i = (i << 8) | static_cast<std::uint8_t>(c);
  if (i >= handles_.size() || !handles_[i].used) return nullptr;
  return &handles_[i];
}

// Frees whatever the slot holds, and nothing for an unused one. The order of the tests matters: an
// upload owns its descriptor, and a directory stream closes the one it was made from, so h.fd is
// closed directly only for a plain file.
void SftpServer::Release(OpenHandle& h) {
  if (!h.used) return;
  if (h.upload.active()) {
    h.upload.Abandon();  // never closed by the client: the name stays as it was
    ::close(h.upload_dir);
  } else if (h.dirp != nullptr) {
    ::closedir(static_cast<DIR*>(h.dirp));
  } else if (h.fd >= 0) {
    ::close(h.fd);
  }
  h = OpenHandle{};
}

// Splits off the last element and opens the directory above it, which the caller must close.
// "/a/b/" gives "b" and a descriptor for "a"; "b" gives "b" and the drop folder. The callers then
// act on the name itself, without following a link that bears it.
int SftpServer::Parent(std::string_view path, std::string& name) {
  std::string rel = BelowRoot(path);
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  const auto slash = rel.rfind('/');
  name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
  if (name.empty() || name == "." || name == "..") {
    // The drop folder itself, or a name that is not one element: nothing to make or remove.
    errno = EPERM;
    return -1;
  }
  return OpenBeneath(root_, dir, O_PATH | O_DIRECTORY);
}

void SftpServer::Open(std::uint32_t id, Reader& r) {
  const std::string_view path = r.String();
  const std::uint32_t pflags = r.U32();
  const Attrs a = r.ReadAttrs();
  if (!r.ok()) return;
  // O_NONBLOCK keeps the open of a pipe with no writer from hanging the thread before the file
  // type can be checked below; O_NOCTTY keeps a terminal from becoming the process's own.
  int flags = O_NOCTTY | O_NONBLOCK;
  if ((pflags & kOpenRead) && (pflags & kOpenWrite)) {
    flags |= O_RDWR;
  } else if (pflags & kOpenWrite) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (pflags & kOpenAppend) flags |= O_APPEND;
  if (pflags & kOpenCreate) flags |= O_CREAT;
  if (pflags & kOpenTruncate) flags |= O_TRUNC;
  if (pflags & kOpenExclusive) flags |= O_EXCL;
  const mode_t mode = (a.flags & kAttrPermissions) ? PermissionBits(a.perms) : 0666;
  // Writing other than appending to an existing file: a new version of the file, an upload.
  // (Clients overwrite a file by truncating at the open, or by writing it from the start and
  // setting its size at the end; either way the old file stays whole under its name until the
  // new one is.)
  if (pflags & kOpenWrite) {
    std::string name;
    const int dir = Parent(path, name);
    if (dir < 0) return SendErrno(id, errno);
    struct stat st {};
    // A symbolic link counts as existing even when its target is gone, since the link is looked at
    // and not followed.
    const bool exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Appending in place needs all of it: the append bit, no truncate, no exclusive, and a file
    // already there. Any other write goes to OpenUpload, which takes over `dir`.
    const bool append = (pflags & kOpenAppend) && !(pflags & (kOpenTruncate | kOpenExclusive)) && exists;
    if (!append) {
      if (!exists && !(pflags & kOpenCreate)) {
        ::close(dir);
        return SendErrno(id, ENOENT);
      }
      return OpenUpload(id, dir, name, pflags, mode);
    }
    ::close(dir);
    // Appended to in place: opened as it is (nothing created or cut), never through a link.
    flags = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW;
  } else {
    // Read only: a flag that would make or cut the file is no business of a read.
    flags &= ~(O_CREAT | O_TRUNC | O_EXCL | O_APPEND);
  }
  const int fd = OpenBeneath(root_, path, flags, mode);
  if (fd < 0) return SendErrno(id, errno);
  // The checks run on the open descriptor and not on the name, so they hold for the very file that
  // will be read or written.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Only plain files: a pipe or device would hold the worker in a blocking read.
    ::close(fd);
    return SendStatus(id, SftpStatus::kFailure);
  }
  if ((pflags & kOpenWrite) && st.st_nlink > 1) {
    // Another name, maybe outside the folder, shares this content: never written into.
    ::close(fd);
    return SendStatus(id, SftpStatus::kPermissionDenied);
  }
  const int h = NewHandle(false, fd, nullptr);
  if (h < 0) {
    ::close(fd);
    return SendStatus(id, SftpStatus::kFailure);
  }
  SendHandle(id, h);
}

// Owns `dir` from the call on: it is closed on each failure and otherwise kept in the handle,
// where Close or Release closes it.
void SftpServer::OpenUpload(std::uint32_t id, int dir, const std::string& name, std::uint32_t pflags, mode_t mode) {
  UploadFile upload;
  if (!upload.Begin(dir, name, mode, (pflags & kOpenExclusive) != 0)) {
    const int err = errno;
    ::close(dir);
    return SendErrno(id, err);
  }
  // On Linux a pwrite to a descriptor with O_APPEND adds at the end whatever its offset, so the
  // offsets in the client's writes no longer decide where the data lands.
  if (pflags & kOpenAppend) ::fcntl(upload.fd(), F_SETFL, ::fcntl(upload.fd(), F_GETFL) | O_APPEND);
  const int h = NewHandle(false, upload.fd(), nullptr);
  if (h < 0) {
    upload.Abandon();
    ::close(dir);
    return SendStatus(id, SftpStatus::kFailure);
  }
  handles_[static_cast<std::size_t>(h)].upload = std::move(upload);
  handles_[static_cast<std::size_t>(h)].upload_dir = dir;
  SendHandle(id, h);
}

void SftpServer::Close(std::uint32_t id, Reader& r) {
  const std::string_view hs = r.String();
  if (!r.ok()) return;
  OpenHandle* h = FindHandle(hs);
  if (h == nullptr) return SendStatus(id, SftpStatus::kFailure);
  int err = 0;
  if (h->upload.active()) {
    // The whole file is in (unless a write failed): it takes its name now.
    if (h->upload_failed) {
      h->upload.Abandon();
      err = EIO;
    } else if (!h->upload.Commit()) {
      err = errno;
    }
    ::close(h->upload_dir);
    h->upload_dir = -1;
    h->fd = -1;
  } else if (h->dirp == nullptr) {
    if (::close(h->fd) != 0) err = errno;  // a late write error shows here
    h->fd = -1;
  }
  // For a file the descriptors were set to -1 above, so this does not close a number that may
  // already be in use again. A directory has not been touched yet and is closed here.
  Release(*h);
  SendErrno(id, err);
}

void SftpServer::Read(std::uint32_t id, Reader& r) {
  const std::string_view hs = r.String();
  const std::uint64_t offset = r.U64();
  // A request for more than kSftpMaxIo is cut down, not refused; the client sees a short answer
  // and asks for the rest.
  const std::uint32_t want = std::min(r.U32(), kSftpMaxIo);
  if (!r.ok()) return;
  OpenHandle* h = FindHandle(hs);
  if (h == nullptr || h->dir) return SendStatus(id, SftpStatus::kFailure);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return SendStatus(id, SftpStatus::kEof);
  Begin(kDataReply, id);
  const std::size_t len_at = out_.size();
  PutU32(out_, 0);
  const std::size_t data_at = out_.size();
  // The reply is sized for the full amount and read into directly, which saves a copy; afterwards
  // it is trimmed to what came. For 5 bytes the string length is 5 and the packet length 1 + 4 + 4
  // + 5 = 14.
  out_.resize(data_at + want);
  std::size_t got = 0;
  int err = 0;
  while (got < want) {
    const ssize_t n = ::pread(h->fd, out_.data() + data_at + got, want - got,
                              static_cast<off_t>(offset + got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    break;
  }
  if (got == 0) {
    // Nothing was read, so the half-built data reply is taken back and a status sent instead. An
    // error after some bytes is not reported here: those bytes are sent.
    out_.resize(packet_start_);
    return err != 0 ? SendErrno(id, err) : SendStatus(id, SftpStatus::kEof);
  }
  out_.resize(data_at + got);
  for (int i = 0; i < 4; ++i) out_[len_at + i] = static_cast<char>((got >> (24 - 8 * i)) & 0xff);
  Finish();
}

void SftpServer::Write(std::uint32_t id, Reader& r) {
  const std::string_view hs = r.String();
  const std::uint64_t offset = r.U64();
  std::string_view data = r.String();
  if (!r.ok()) return;
  OpenHandle* h = FindHandle(hs);
  if (h == nullptr || h->dir) return SendStatus(id, SftpStatus::kFailure);
  // Subtracting on the right keeps the test from overflowing, as offset + size could for an offset
  // near the top of the range.
  if (data.size() > kSftpMaxIo || offset > static_cast<std::uint64_t>(INT64_MAX) - data.size()) {
    return SendStatus(id, SftpStatus::kFailure);
  }
  if (defer_writes_) {
    // The bytes are copied because `data` points into in_, which later calls to Take may change.
    // The handle is kept as an index, and Pump lets no close past the waiting write, so the slot
    // stays open until WriteDone.
    waiting_ = Waiting{.ids = {id},
                       .handle = static_cast<std::size_t>(h - handles_.data()),
                       .write = {.fd = h->fd, .offset = offset, .data = std::string(data)}};
    return;
  }
  std::uint64_t at = offset;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(h->fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An upload that missed a part never takes its name; a file written in place keeps what
    // was written, for the client to remove if it wants.
    h->upload_failed = h->upload.active();
    return SendErrno(id, n < 0 ? errno : ENOSPC);
  }
  SendStatus(id, SftpStatus::kOk);
}

// Merges a write that starts exactly where the waiting one ends: after 32768 bytes at offset 0,
// one at 32768 joins if the total stays within kSftpJoinedWrite, and one at 65536 does not. False
// leaves the packet in in_, to be answered after the waiting write.
bool SftpServer::JoinWrite(const char* p, std::size_t len) {
  if (waiting_->taken) return false;
  Reader r(p, len);
  if (r.U8() != kWrite) return false;
  const std::uint32_t id = r.U32();
  const std::string_view hs = r.String();
  const std::uint64_t offset = r.U64();
  const std::string_view data = r.String();
  // Anything doubtful is left to be answered on its own, in its turn.
  if (!r.ok() || data.size() > kSftpMaxIo ||
      offset > static_cast<std::uint64_t>(INT64_MAX) - data.size()) {
    return false;
  }
  DeferredWrite& w = waiting_->write;
  const OpenHandle* h = FindHandle(hs);
  if (h == nullptr || static_cast<std::size_t>(h - handles_.data()) != waiting_->handle ||
      offset != w.offset + w.data.size() || w.data.size() + data.size() > kSftpJoinedWrite) {
    return false;
  }
  w.data.append(data);
  waiting_->ids.push_back(id);
  return true;
}

std::optional<SftpServer::DeferredWrite> SftpServer::TakeWrite() {
  if (!waiting_ || waiting_->taken) return std::nullopt;
  // From now on JoinWrite must add nothing, as the data has moved to the caller. waiting_ itself
  // stays set, so other requests keep waiting and the ids are still there for WriteDone.
  waiting_->taken = true;
  return std::move(waiting_->write);
}

void SftpServer::WriteDone(int error) {
  if (!waiting_) return;
  const Waiting w = std::move(*waiting_);
  // Cleared before the answers go out, since Pump at the end would otherwise still see a waiting
  // write and hold everything back.
  waiting_.reset();
  if (error != 0) {
    // As a write failed here: the upload never takes its name.
    OpenHandle& h = handles_[w.handle];
    h.upload_failed = h.upload.active();
  }
  // Each joined request gets its own answer, in the order of arrival. They share one outcome, so a
  // single error fails them all.
  for (const std::uint32_t id : w.ids) {
    SendErrno(id, error);
    Trace(kWrite, id);
  }
  Pump();
}

void SftpServer::Stat(std::uint32_t id, Reader& r, bool follow) {
  const std::string_view path = r.String();
  if (!r.ok()) return;
  // O_PATH finds the file without opening it for reading, so no read permission is needed and a
  // pipe or device is not disturbed. With O_NOFOLLOW it yields the link itself, which is what
  // lstat asks for.
  const int fd = OpenBeneath(root_, path, O_PATH | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return SendErrno(id, errno);
  struct stat st{};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return SendErrno(id, err);
  SendAttrs(id, st);
}

void SftpServer::FStat(std::uint32_t id, Reader& r) {
  const std::string_view hs = r.String();
  if (!r.ok()) return;
  OpenHandle* h = FindHandle(hs);
  if (h == nullptr) return SendStatus(id, SftpStatus::kFailure);
  struct stat st{};
  if (::fstat(h->fd, &st) != 0) return SendErrno(id, errno);
  SendAttrs(id, st);
}

// Applies size, permissions and times in that order and stops at the first error; changes already
// made stay. Times come last because changing the size would itself set a new modification time.
void SftpServer::SetStat(std::uint32_t id, Reader& r, bool by_handle) {
  std::string_view target = r.String();
  const Attrs a = r.ReadAttrs();
  if (!r.ok()) return;
  // Files in the folder stay the service's own: no owner or group is ever handed out.
  if (a.flags & kAttrUidGid) return SendStatus(id, SftpStatus::kPermissionDenied);
  int fd = -1;
  bool own = false;
  if (by_handle) {
    OpenHandle* h = FindHandle(target);
    if (h == nullptr) return SendStatus(id, SftpStatus::kFailure);
    fd = h->fd;
  } else {
    // ftruncate and fchmod refuse an O_PATH descriptor, which is why the changes below go through
    // its /proc path.
    fd = OpenBeneath(root_, target, O_PATH);
    if (fd < 0) return SendErrno(id, errno);
    own = true;
  }
  // Through the descriptor's /proc link, so the change lands on the file that was resolved,
  // whatever happens to its name meanwhile.
  const std::string at = ProcPath(fd);
  int err = 0;
  if ((a.flags & kAttrSize) && err == 0) {
    if (a.size > static_cast<std::uint64_t>(INT64_MAX)) {
      err = EINVAL;
    } else if (::truncate(at.c_str(), static_cast<off_t>(a.size)) != 0) {
      err = errno;
    }
  }
  if ((a.flags & kAttrPermissions) && err == 0) {
    // A directory keeps its set-group-id bit (from the folder): what lands below it keeps the
    // folder's group.
    struct stat st {};
    const mode_t keep = (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ? (st.st_mode & S_ISGID) : 0;
    if (::fchmodat(AT_FDCWD, at.c_str(), PermissionBits(a.perms) | keep, 0) != 0) err = errno;
  }
  if ((a.flags & kAttrTimes) && err == 0) {
    const timespec ts[2] = {{.tv_sec = a.atime, .tv_nsec = 0}, {.tv_sec = a.mtime, .tv_nsec = 0}};
    if (::utimensat(AT_FDCWD, at.c_str(), ts, 0) != 0) err = errno;
  }
  if (own) ::close(fd);
  SendErrno(id, err);
}

void SftpServer::OpenDir(std::uint32_t id, Reader& r) {
  const std::string_view path = r.String();
  if (!r.ok()) return;
  const int fd = OpenBeneath(root_, path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return SendErrno(id, errno);
  // On success the stream owns the descriptor, and closedir closes both. The handle still records
  // fd for FStat and for the lookups in ReadDir.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return SendErrno(id, err);
  }
  const int h = NewHandle(true, fd, d);
  if (h < 0) {
    ::closedir(d);
    return SendStatus(id, SftpStatus::kFailure);
  }
  SendHandle(id, h);
}

// Each call goes on where the stream stopped. A folder of 250 entries, "." and ".." included, is
// answered with 100, 100 and 50 names, then with "End of file".
void SftpServer::ReadDir(std::uint32_t id, Reader& r) {
  const std::string_view hs = r.String();
  if (!r.ok()) return;
  OpenHandle* h = FindHandle(hs);
  if (h == nullptr || !h->dir) return SendStatus(id, SftpStatus::kFailure);
  DIR* d = static_cast<DIR*>(h->dirp);
  // Gathered apart from out_ because the count goes before the names and is known only after
  // entries that vanished have been skipped.
  std::string names;
  int count = 0;
  while (count < kNamesPerReply) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    struct stat st{};
    if (::fstatat(h->fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    PutString(names, e->d_name);
    PutString(names, LongName(e->d_name, st));
    PutAttrs(names, st);
    ++count;
  }
  if (count == 0) return SendStatus(id, SftpStatus::kEof);
  Begin(kNameReply, id);
  PutU32(out_, static_cast<std::uint32_t>(count));
  out_ += names;
  Finish();
}

void SftpServer::Remove(std::uint32_t id, Reader& r, bool dir) {
  const std::string_view path = r.String();
  if (!r.ok()) return;
  std::string name;
  const int parent = Parent(path, name);
  if (parent < 0) return SendErrno(id, errno);
  // Without AT_REMOVEDIR a directory is refused, and with it anything else is, so the two requests
  // cannot stand in for each other. A symbolic link is removed itself, not its target.
  const int rc = ::unlinkat(parent, name.c_str(), dir ? AT_REMOVEDIR : 0);
  const int err = rc == 0 ? 0 : errno;
  ::close(parent);
  SendErrno(id, err);
}

// Makes one level only: the parent must exist already. A name that is taken gives EEXIST, which
// the client sees as "Failure".
void SftpServer::MkDir(std::uint32_t id, Reader& r) {
  const std::string_view path = r.String();
  const Attrs a = r.ReadAttrs();
  if (!r.ok()) return;
  std::string name;
  const int parent = Parent(path, name);
  if (parent < 0) return SendErrno(id, errno);
  const mode_t mode = (a.flags & kAttrPermissions) ? PermissionBits(a.perms) : 0777;
  const int rc = ::mkdirat(parent, name.c_str(), mode);
  const int err = rc == 0 ? 0 : errno;
  ::close(parent);
  SendErrno(id, err);
}

// Answers from the text alone, so it succeeds for paths that do not exist and does not resolve
// links. A client that asks for "." at the start learns that it is in "/".
void SftpServer::RealPath(std::uint32_t id, Reader& r) {
  const std::string_view path = r.String();
  if (!r.ok()) return;
  const std::string clean = CleanSftpPath(path);
  Begin(kNameReply, id);
  PutU32(out_, 1);
  PutString(out_, clean);
  PutString(out_, clean);
  PutU32(out_, 0);  // no attributes
  Finish();
}

// Both parents are opened first and the move is made between the two descriptors, so renaming a
// directory above them meanwhile does not redirect it. A symbolic link is moved as a link.
void SftpServer::Rename(std::uint32_t id, Reader& r) {
  const std::string_view from = r.String();
  const std::string_view to = r.String();
  if (!r.ok()) return;
  std::string from_name, to_name;
  const int from_dir = Parent(from, from_name);
  if (from_dir < 0) return SendErrno(id, errno);
  const int to_dir = Parent(to, to_name);
  if (to_dir < 0) {
    const int err = errno;
    ::close(from_dir);
    return SendErrno(id, err);
  }
  // An existing target is an error in this protocol version, never replaced.
  const int rc = ::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE);
  const int err = rc == 0 ? 0 : errno;
  ::close(from_dir);
  ::close(to_dir);
  SendErrno(id, err);
}

}  // namespace shellgate
