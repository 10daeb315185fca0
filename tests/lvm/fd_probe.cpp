// A stand-in for lvm and cat that writes down what it inherited: its open
// descriptors, blocked and ignored signals, process group and parent, its
// arguments and LC_ALL. Then it plays its part: as "cat" it copies its file to
// standard output, as anything else it prints an empty report.
//
// The record goes to "$QUORVANE_PROBE_OUT.<name>", one "key: value" a line.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string StatusLine(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      auto value = line.substr(key.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos)
    name = name.substr(slash + 1);

  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
  }
  std::sort(fds.begin(), fds.end());

  std::ostringstream record;
  record << "fds:";
  for (int fd : fds) record << ' ' << fd;
  record << "\nsigblk: " << StatusLine("SigBlk")
         << "\nsigign: " << StatusLine("SigIgn")
         << "\npgid_is_pid: " << (getpgrp() == getpid() ? "yes" : "no")
         << "\nppid: " << getppid() << "\nargs:";
  for (int i = 1; i < argc; ++i) record << ' ' << argv[i];
  const char* lc_all = std::getenv("LC_ALL");
  record << "\nlc_all: " << (lc_all ? lc_all : "<unset>") << "\n";
  if (const char* out = std::getenv("QUORVANE_PROBE_OUT")) {
    std::ofstream(std::string(out) + "." + name) << record.str();
  }

  if (name == "cat") {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "cat: " << argv[1] << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    std::cout << in.rdbuf();
    return 0;
  }
  std::cout << "{\"report\": []}\n";
  return 0;
}
