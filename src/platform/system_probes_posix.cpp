// The helpdesk report's probes on Linux: the kernel's socket tables in /proc, systemctl, the
// file's permissions, the browsers' policy folders.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/platform.h"
#include "platform/system_probes.h"

extern char** environ;

namespace platform {
namespace {

// ---------------------------------------------------------------------------------------------
// Port listeners

constexpr char kListenState[] = "0A";

// A /proc/net/tcp address ("0100007F:270F", "00000000000000000000000001000000:270F": the
// address as the kernel's 32-bit words in this machine's byte order, then the port) as an IP
// literal and its port. False for a line that is not one.
bool ReadProcAddress(const std::string& field, std::string* address, uint16_t* port) {
  const size_t colon = field.find(':');
  if (colon != 8 && colon != 32) return false;
  unsigned char bytes[16];
  for (size_t word = 0; word < colon / 8; ++word) {
    const uint32_t value =
        static_cast<uint32_t>(std::strtoul(field.substr(word * 8, 8).c_str(), nullptr, 16));
    std::memcpy(bytes + word * 4, &value, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  const int family = colon == 8 ? AF_INET : AF_INET6;
  if (inet_ntop(family, bytes, text, sizeof text) == nullptr) return false;
  *address = text;
  *port = static_cast<uint16_t>(std::strtoul(field.substr(colon + 1).c_str(), nullptr, 16));
  return true;
}

struct ListeningSocket {
  std::string address;
  unsigned long inode = 0;
};

// The listening sockets on `port` of one table; false where the table cannot be read.
bool ReadSocketTable(const char* table, uint16_t port, std::vector<ListeningSocket>* sockets) {
  std::ifstream file(table);
  if (!file) return false;
  std::string line;
  std::getline(file, line);  // the column names
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    ListeningSocket socket{"", inode};
    uint16_t local_port = 0;
    if (!fields || state != kListenState) continue;
    if (!ReadProcAddress(local, &socket.address, &local_port) || local_port != port) continue;
    sockets->push_back(socket);
  }
  return true;
}

std::string ReadLink(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  return length <= 0 ? "" : std::string(target, static_cast<size_t>(length));
}

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Which process holds each of `inodes`, found among every process's open descriptors that
// this process may look into.
std::map<unsigned long, uint32_t> FindOwners(const std::set<unsigned long>& inodes) {
  std::map<unsigned long, uint32_t> owners;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return owners;
  while (dirent* process = readdir(processes)) {
    if (!IsNumber(process->d_name)) continue;
    const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      const std::string target = ReadLink(fd_dir + "/" + fd->d_name);
      if (target.rfind("socket:[", 0) != 0) continue;
      const unsigned long inode = std::strtoul(target.c_str() + 8, nullptr, 10);
      if (inodes.count(inode) != 0 && owners.count(inode) == 0) {
        owners[inode] = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
      }
    }
    closedir(fds);
  }
  closedir(processes);
  return owners;
}

// ---------------------------------------------------------------------------------------------
// systemctl

constexpr std::chrono::seconds kSystemctlBound{5};
constexpr size_t kMaxSystemctlOutput = 64 * 1024;

struct Spawned {
  std::string output;
  std::string error;  // it could not be run, or did not end within the bound
  int status = 0;     // its exit status where it ended
};

std::string FindSystemctl() {
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

// Reads the child's output until it closes it, the bound passes or there is too much.
bool ReadUntilClosed(int fd, std::chrono::steady_clock::time_point deadline, std::string* output) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    output->append(buffer, static_cast<size_t>(got));
    if (output->size() > kMaxSystemctlOutput) return false;
  }
}

// Starts `program` with `args` (no shell), standard input and error /dev/null, standard output
// `out`, in a process group of its own, so that a child past its bound is killed with whatever
// it started. Returns 0 or the system's error.
int SpawnInOwnGroup(const std::string& program, std::vector<std::string> args, int out,
                    pid_t* child) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned =
      posix_spawn(child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

// Runs `program` with `args` and takes its standard output, all within kSystemctlBound.
Spawned RunBounded(const std::string& program, std::vector<std::string> args) {
  Spawned run;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.error = ErrorText(errno);
    return run;
  }
  pid_t child = 0;
  const int spawned = SpawnInOwnGroup(program, std::move(args), pipe_fds[1], &child);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    run.error = ErrorText(spawned);
    return run;
  }
  const bool whole =
      ReadUntilClosed(pipe_fds[0], std::chrono::steady_clock::now() + kSystemctlBound, &run.output);
  close(pipe_fds[0]);
  if (!whole) {
    kill(-child, SIGKILL);
    run.error = "systemctl did not answer within 5 s";
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::map<std::string, std::string> ReadProperties(const std::string& output) {
  std::map<std::string, std::string> properties;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) properties[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return properties;
}

// The properties asked of systemd, and how the report names them, in the order shown.
constexpr std::pair<const char*, const char*> kUnitFacts[] = {
    {"LoadState", "load state"},
    {"ActiveState", "state"},
    {"SubState", "sub-state"},
    {"UnitFileState", "enabled"},
    {"Result", "last start's result"},
    {"ExecMainStatus", "exit status"},
    {"MainPID", "main pid"},
    {"NRestarts", "restarts"},
    {"ActiveEnterTimestamp", "active since"},
    {"FragmentPath", "unit file"},
    {"DropInPaths", "drop-ins"},
    // The settings the unit hands the service: the report's own environment is not the unit's.
    {"Environment", "environment"},
};

// ---------------------------------------------------------------------------------------------
// Browser policies

struct PolicyFolder {
  const char* browser;
  const char* folder;
};
constexpr PolicyFolder kChromiumFolders[] = {
    {"Chromium", "/etc/chromium/policies/managed"},
    {"Google Chrome", "/etc/opt/chrome/policies/managed"},
    {"Microsoft Edge", "/etc/opt/edge/policies/managed"},
};
constexpr const char* kFirefoxFiles[] = {
    "/usr/lib/firefox-esr/distribution/policies.json",
    "/usr/lib/firefox/distribution/policies.json",
    "/etc/firefox/policies/policies.json",
};
// More than any policy file needs; the reader of the JSON refuses more.
constexpr size_t kMaxPolicyBytes = size_t{1} << 20;

PolicySource ReadPolicySource(const char* browser, const std::string& path) {
  PolicySource source;
  source.browser = browser;
  source.where = path;
  const FileRead read = ReadRegularFile(path, kMaxPolicyBytes, &source.json);
  if (read.refusal == ReadRefusal::kNotRegularFile) {
    source.error = "it is " + read.kind + ", not a regular file";
  } else if (read.refusal == ReadRefusal::kTooLarge) {
    source.error = "it holds more than " + std::to_string(kMaxPolicyBytes) + " bytes";
  } else if (read.error != 0) {
    source.error = ErrorText(read.error);
  }
  if (!read.ok()) source.json.clear();
  return source;
}

// The files a Chromium-family browser reads from `folder`: every "*.json", in name order.
std::vector<std::string> JsonFilesIn(const char* folder) {
  std::vector<std::string> files;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
      files.push_back(std::string(folder) + "/" + name);
    }
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

bool AccessAllows(const std::string& path, int mode) {
  return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

}  // namespace

common::Status ListPortListeners(uint16_t port, std::vector<PortListener>* listeners) {
  std::vector<ListeningSocket> sockets;
  if (!ReadSocketTable("/proc/net/tcp", port, &sockets)) {
    return ErrorStatus("Cannot read \"/proc/net/tcp\".", errno);
  }
  ReadSocketTable("/proc/net/tcp6", port, &sockets);  // absent where IPv6 is switched off
  std::set<unsigned long> inodes;
  for (const ListeningSocket& socket : sockets) inodes.insert(socket.inode);
  const std::map<unsigned long, uint32_t> owners = FindOwners(inodes);
  for (const ListeningSocket& socket : sockets) {
    PortListener listener;
    listener.address = socket.address;
    if (const auto owner = owners.find(socket.inode); owner != owners.end()) {
      listener.pid = owner->second;
      listener.program = ReadLink("/proc/" + std::to_string(owner->second) + "/exe");
    }
    listeners->push_back(listener);
  }
  return common::Status::OK();
}

ServiceView DescribeService(const std::string& service_name) {
  ServiceView view;
  struct stat booted;
  if (stat("/run/systemd/system", &booted) != 0 || !S_ISDIR(booted.st_mode)) {
    view.error = "systemd is not running";
    return view;
  }
  const std::string systemctl = FindSystemctl();
  if (systemctl.empty()) {
    view.error = "systemctl is not installed";
    return view;
  }
  std::string properties = "--property=";
  for (const auto& [property, name] : kUnitFacts) properties += std::string(property) + ",";
  properties.pop_back();
  const Spawned run =
      RunBounded(systemctl, {"show", "--no-pager", properties, "--", service_name + ".service"});
  if (!run.error.empty() || run.status != 0) {
    view.error = !run.error.empty()
                     ? run.error
                     : "systemctl show exited with status " + std::to_string(run.status);
    return view;
  }
  const std::map<std::string, std::string> found = ReadProperties(run.output);
  for (const auto& [property, name] : kUnitFacts) {
    const auto value = found.find(property);
    if (value == found.end() || value->second.empty()) continue;
    if (std::string_view(property) == "MainPID" && value->second == "0") continue;
    view.facts.emplace_back(name, value->second);
  }
  const auto load = found.find("LoadState");
  view.registered = load != found.end() && load->second == "loaded";
  return view;
}

FileAccess ProbeFileAccess(const std::string& path) {
  FileAccess access;
  struct stat file;
  if (stat(path.c_str(), &file) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      access.exists = true;
      access.error = errno;
      return access;
    }
    access.writable = AccessAllows(DirectoryOf(path), W_OK | X_OK);
    return access;
  }
  access.exists = true;
  // The key store reads and replaces regular files only: a folder or a FIFO there is neither.
  if (!S_ISREG(file.st_mode)) return access;
  access.readable = AccessAllows(path, R_OK);
  // The key file is replaced beside itself (a temporary file renamed over it), in the folder of
  // the file a link leads to; a file without write permission is left alone, even by root.
  char* resolved = realpath(path.c_str(), nullptr);
  const std::string real = resolved != nullptr ? resolved : path;
  std::free(resolved);
  const bool marked_writable = (file.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  access.writable =
      marked_writable && AccessAllows(path, W_OK) && AccessAllows(DirectoryOf(real), W_OK | X_OK);
  return access;
}

std::vector<PolicySource> FindBrowserPolicies() {
  std::vector<PolicySource> sources;
  for (const PolicyFolder& folder : kChromiumFolders) {
    for (const std::string& file : JsonFilesIn(folder.folder)) {
      sources.push_back(ReadPolicySource(folder.browser, file));
    }
  }
  for (const char* file : kFirefoxFiles) {
    struct stat found;
    if (lstat(file, &found) == 0) sources.push_back(ReadPolicySource("Firefox", file));
  }
  return sources;
}

}  // namespace platform
