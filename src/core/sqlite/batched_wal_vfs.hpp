#pragma once
// A VFS over the default unix one that gathers the write-ahead log's appends of one
// transaction into one write. SQLite writes each WAL frame as two calls (its 24-byte
// header, then the page), so a commit of n pages costs 2n system calls; here the frames
// written back to back are held in memory and written at once when the commit frame is
// complete, or earlier whenever anything else touches the file (a read, a sync, its size,
// the shared-memory index). A commit therefore reaches the file, with its error if the
// write fails, before SQLite publishes it in the index; nothing else of the file changes.
namespace kyr::core::sqlite {

// Registers the VFS as the default when the default is the unix one; once. Called
// before the first connection opens (configure_library does).
void install_batched_wal_vfs();

// The name it is registered under.
inline constexpr const char* kBatchedWalVfsName = "unix-batched-wal";

}  // namespace kyr::core::sqlite
