#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace tavro::test {

// The processes that hold a POSIX record lock (fcntl) covering byte `offset` of `file`, as
// /proc/locks lists them: readers and writers alike, in the order listed. Empty when the file does
// not exist or /proc/locks cannot be read. Never throws for those; throws std::bad_alloc only.
//
// SQLite takes such locks on the bytes of a WAL database's "-shm" file, so this tells which
// process is inside a write transaction (byte 120) or a checkpoint (byte 121) at this moment.
std::vector<pid_t> fileLockHolders(const std::filesystem::path& file, off_t offset);

}  // namespace tavro::test
