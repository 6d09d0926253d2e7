#pragma once
// Records every upload through the device's uniform setter table (slot,
// location, count and the values) while alive, forwarding nothing; the
// table is restored afterwards. Install after the device fills the table.

#include "engine/render/render_device.h"

#include <vector>

namespace kelvo::test {

struct UniformUpload {
    unsigned slot;   // 0 int ... 3 mat4, 4 vec4 ... 7 float, 8 sampler
    int location;
    int count;
    std::vector<float> floats; // the float slots' values
    std::vector<int> ints;     // the integer slots' values
};

class UniformRecorder {
public:
    UniformRecorder();
    ~UniformRecorder();
    const std::vector<UniformUpload>& uploads() const;
    // Uploads to one location.
    std::vector<UniformUpload> at(int location) const;
    void clear();

    UniformRecorder(const UniformRecorder&) = delete;
    UniformRecorder& operator=(const UniformRecorder&) = delete;

private:
    UniformSetter m_saved[kUniformSetterCount];
};

} // namespace kelvo::test
