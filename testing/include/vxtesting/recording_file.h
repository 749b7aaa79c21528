#pragma once
// A file that remembers every write made to it.
//
// One regular file "file" of a FUSE file system that a thread of the test process mounts on a
// temporary directory. It behaves as an ordinary file (read, write at any offset, truncate,
// flock, which the kernel keeps) and records the bytes of each write in order, so a test sees
// every value a program wrote to a status file it rewrites in place, not only the last one.
// Bind it over the program's path: Appliance::Bind(file.Path(), "/tmp/update.progress").
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vxt {

struct RecordedWrite {
    uint64_t offset = 0;
    std::string bytes;
};

class RecordingFile {
public:
    explicit RecordingFile(std::string content = {});
    ~RecordingFile();
    RecordingFile(const RecordingFile &) = delete;
    RecordingFile &operator=(const RecordingFile &) = delete;

    std::string Path() const;                 // "<mount>/file"
    std::vector<RecordedWrite> Writes() const;
    std::string Content() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace vxt
