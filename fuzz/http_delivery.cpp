// The downloader's callbacks take what Java hands over. The input is a program
// of callbacks over a few memory and file requests (deliver n bytes, progress,
// finish with a status and code, cancel, reset); afterwards each buffer and
// file holds exactly the deliveries that were accepted, in order, none after a
// cancel, and each status and code is the last one reported.
#include "engine/filesystem/stream.h"
#include "platform/android/http_downloader.h"
#include "player/engine_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kelvo;

namespace {

constexpr int kRequests = 4; // growable memory, fixed memory, two files
constexpr u32 kFixedCapacity = 64;

// Stands in for the Java side. It keeps the request address from each add, because the callbacks
// below must pass that address back, and gives out identifiers from 1. There is no bounds check,
// so add may run at most kRequests times for one Capture.
class Capture : public HttpDownloadHandOff {
public:
    bool add(const char*, const char*, u64 request, bool, i32* identifier) override {
        requests[count] = request;
        *identifier = ++count;
        return true;
    }
    void cancel(u32) override {}
    bool reset() override { return true; }
    u64 requests[kRequests] = {};
    int count = 0;
};

// What the manager should hold for one request, updated next to each callback and compared with
// the real state.
struct Model {
    std::string bytes;
    bool cancelled = false;
    // Kept apart from bytes because a file can exist and still be empty.
    bool fileMade = false;
    u32 status = kHttpStatusStarted;
    u32 code = 0;
};

// A folder of this process's own, removed at exit (plain storage, so it
// outlives every static destructor).
char g_folder[64];

const char* folder() {
    // The zeroed first character means the folder is not made yet; mkdtemp then fills in the
    // template in place, so later calls return the same path.
    if (g_folder[0] == 0) {
        std::snprintf(g_folder, sizeof(g_folder), "/tmp/kelvo-fuzz-http-XXXXXX");
        if (mkdtemp(g_folder) == nullptr) {
            std::abort();
        }
        // The files go first, since rmdir removes only an empty folder.
        std::atexit([] {
            for (int r = 2; r < kRequests; ++r) {
                char path[96];
                std::snprintf(path, sizeof(path), "%s/target%d", g_folder, r);
                ::unlink(path);
            }
            ::rmdir(g_folder);
        });
    }
    return g_folder;
}

std::string targetPath(int r) { return std::string(folder()) + "/target" + std::to_string(r); }

// A missing file and an empty one both give an empty string; exists tells them apart.
std::string readAll(const std::string& path, bool* exists) {
    FILE* f = std::fopen(path.c_str(), "rb");
    *exists = f != nullptr;
    std::string out;
    if (f != nullptr) {
        char block[4096];
        size_t n;
        while ((n = std::fread(block, 1, sizeof(block), f)) > 0) {
            out.append(block, n);
        }
        std::fclose(f);
    }
    return out;
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

int g_finished = 0;
void countFinished(u32, void*) { ++g_finished; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setLoadedApiVersion(2);
    std::string paths[kRequests];
    // One process runs many inputs, so a file left by the last one would spoil the existence check
    // at the end.
    for (int r = 2; r < kRequests; ++r) {
        paths[r] = targetPath(r);
        ::unlink(paths[r].c_str());
    }
    Model model[kRequests];
    u8 fixedBlock[kFixedCapacity];
    Buffer growable;
    Buffer fixed(fixedBlock, kFixedCapacity, 0);
    Capture java;
    int finishes = 0;
    g_finished = 0;
    {
        HttpDownloadManager manager(&java);
        u32 ids[kRequests];
        for (int r = 0; r < kRequests; ++r) {
            HttpDownloadDesc desc;
            desc.url = "http://127.0.0.1/fuzz";
            desc.onFinished = countFinished;
            if (r < 2) {
                desc.buffer = r == 0 ? &growable : &fixed;
            } else {
                desc.mode = kHttpDownloadToFile;
                desc.path = paths[r].c_str();
            }
            ids[r] = manager.add(desc, false);
        }
        Buffer* buffers[2] = {&growable, &fixed};

        size_t at = 0;
        // Gives 0 once the input is used up, so an operation cut short still runs.
        auto next = [&]() -> u32 { return at < size ? data[at++] : 0; };
        while (at < size) {
            u32 op = next();
            // The low three bits pick the callback and the rest the request: 35 gives 35 & 7 = 3,
            // a finish, and 35 >> 3 = 4, the unknown address.
            int r = static_cast<int>((op >> 3) % (kRequests + 1)); // kRequests: an unknown address
            u64 address = r < kRequests ? java.requests[r] : java.requests[0] + 1;
            switch (op & 7) {
            case 0:
            case 1: {
                u32 n = next();
                if ((op & 7) == 1) {
                    n |= next() << 8;
                }
                u32 left = static_cast<u32>(size - at);
                // The length is cut to the bytes that remain, so the delivery never reads past the
                // input. It may be 0, which is still delivered.
                n = n < left ? n : left;
                bool accepted = manager.onDataReceived(address, data + at, n, static_cast<f32>(n) / 256.0f);
                bool expected = false;
                if (r < kRequests && !model[r].cancelled) {
                    // Only the fixed buffer refuses for lack of room, and one byte must stay
                    // spare: when empty it takes 63 bytes (0 + 63 + 1 = 64) but not 64. A refused
                    // delivery must add nothing.
                    expected = r != 1 || model[r].bytes.size() + n + 1 <= kFixedCapacity;
                }
                check(accepted == expected);
                if (accepted) {
                    model[r].bytes.append(reinterpret_cast<const char*>(data + at), n);
                    if (r >= 2) {
                        model[r].fileMade = true;
                    }
                }
                // Refused bytes are skipped too, so payload is not read as operations.
                at += n;
                break;
            }
            case 2:
                check(manager.onProgress(address, static_cast<f32>(next()) / 255.0f) == (r < kRequests));
                break;
            case 3: {
                u32 status = next() % 5;
                u32 code = next();
                manager.onDownloadFinished(address, status, code);
                if (r < kRequests) {
                    // Repeated finishes and those after a cancel count as well; only the unknown
                    // address does not.
                    ++finishes;
                    model[r].status = status;
                    model[r].code = code;
                    // A request that is done without any delivery still leaves an empty file,
                    // unless it was cancelled first.
                    if (r >= 2 && status == kHttpStatusDone && !model[r].cancelled) {
                        model[r].fileMade = true;
                    }
                }
                break;
            }
            case 4:
                manager.cancel(r < kRequests ? ids[r] : 0xFFFFFFF0u);
                if (r < kRequests) {
                    model[r].cancelled = true;
                }
                break;
            case 5:
                manager.reset();
                for (Model& m : model) {
                    // A reset cancels only requests whose last status is not past started; the
                    // others keep their flag.
                    m.cancelled = m.cancelled || m.status <= kHttpStatusStarted;
                }
                break;
            default:
                check(manager.getStatus(r < kRequests ? ids[r] : 0xFFFFFFF0u) ==
                      (r < kRequests ? model[r].status : static_cast<u32>(kHttpStatusUnknown)));
                break;
            }
            // Memory is compared after every operation, so a mismatch shows at the step that
            // caused it. The files wait until the manager has closed them.
            for (int m = 0; m < 2; ++m) {
                const Buffer& b = *buffers[m];
                check(b.size() == model[m].bytes.size());
                check(b.size() == 0 || std::memcmp(b.data(), model[m].bytes.data(), b.size()) == 0);
                check(b.size() <= b.capacity());
            }
        }
        for (int r = 0; r < kRequests; ++r) {
            check(manager.getStatus(ids[r]) == model[r].status);
            check(manager.getCode(ids[r]) == model[r].code);
            check(manager.isCancelled(ids[r]) == model[r].cancelled);
        }
    } // the manager closes the files
    check(g_finished == finishes);
    for (int r = 2; r < kRequests; ++r) {
        bool exists = false;
        std::string content = readAll(paths[r], &exists);
        check(exists == model[r].fileMade);
        check(content == model[r].bytes);
    }
    // This setting outlives the call, so it is put to -1 before the next input.
    setLoadedApiVersion(-1);
    return 0;
}
