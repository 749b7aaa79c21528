#pragma once
// An emulated hardware-control driver behind "/dev/vexabios".
//
// One file "vexabios" of a FUSE file system that a thread of the test process
// mounts on a temporary directory; the code under test reaches it through real
// open and ioctl calls. Every request is recorded with the bytes it carried. The
// clock request ('K' 0x05, 7 bytes) is answered from SetClock(); every other
// request of type 'K' is taken and answered with its own bytes. Opens and
// requests can be made to fail.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vxt {

struct BiosRequest {
    unsigned command = 0;          // the ioctl number as the caller issued it
    std::vector<uint8_t> bytes;    // the argument as it reached the driver
    int error = 0;                 // 0 when the request succeeded
};

class BiosEmulator {
public:
    // The request numbers the driver knows, computed here from type, number and size.
    static const unsigned kSetSchedule;   // 'K' 0x13, 308 bytes, read-write
    static const unsigned kEvent;         // 'K' 0x01, 136 bytes, read-write
    static const unsigned kGetClock;      // 'K' 0x05, 7 bytes, read-write

    BiosEmulator();
    ~BiosEmulator();
    BiosEmulator(const BiosEmulator &) = delete;
    BiosEmulator &operator=(const BiosEmulator &) = delete;

    std::string Device() const;   // "<mount>/vexabios"
    // Inside a *_sandbox_test program only: binds the device over target (created
    // when missing). The destructor undoes it.
    void BindOver(const std::string &target = "/dev/vexabios");

    void SetClock(std::array<uint8_t, 7> clock);   // seconds, minutes, hours, then four more bytes
    void FailOpen(int error);                      // 0: opens succeed again
    void FailRequest(unsigned command, int error); // 0: the request succeeds again

    std::vector<BiosRequest> Requests() const;
    std::vector<BiosRequest> Requests(unsigned command) const;
    int Opens() const;
    void Clear();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace vxt
