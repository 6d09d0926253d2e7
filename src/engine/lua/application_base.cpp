#include "engine/lua/application_base.h"

#include "engine/core/engine_core.h"
#include "engine/resource/image_flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kelvo {

ApplicationBase* g_application = nullptr;

namespace {

const char* const kCommonPackageDefault = "../../../packages/common";
const char* const kStoryPackageDefault = "../../../packages/story";

bool isOn(const char* word) { return strcasecmp(word, "on") == 0; }

// A decimal integer at the start of the word; 0 when there is none. Out of
// range saturates: host text never overflows anything.
u32 readUnsigned(const char* word) {
    errno = 0;
    long long value = std::strtoll(word, nullptr, 10);
    if (value <= 0) {
        return 0;
    }
    return value > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(value);
}

f32 readFloat(const char* word) {
    f32 value = std::strtof(word, nullptr);
    return std::isfinite(value) ? value : 0.0f;
}

// Walks the words; each option reads its values through next().
class Words {
public:
    Words(const char* const* words, u32 count) : m_words(words), m_count(count) {}
    bool done() const { return m_at >= m_count; }
    const char* take() {
        const char* w = m_words[m_at++];
        return w != nullptr ? w : "";
    }
    // The next word, consumed; null (nothing consumed) at the end.
    const char* next() { return done() ? nullptr : take(); }
    // The next word without consuming it.
    const char* peek() const { return done() ? nullptr : (m_words[m_at] != nullptr ? m_words[m_at] : ""); }

private:
    const char* const* m_words;
    u32 m_count;
    u32 m_at = 0;
};

} // namespace

ApplicationBase::ApplicationBase()
    : m_commonPackagePath(kCommonPackageDefault), m_storyPackagePath(kStoryPackageDefault) {
    if (g_application == nullptr) {
        g_application = this;
    }
}

ApplicationBase::~ApplicationBase() {
    if (g_application == this) {
        g_application = nullptr;
    }
}

bool ApplicationBase::parseArgs(const char* const* words, u32 count) {
    if (words == nullptr) {
        count = 0;
    }
    Words w(words, count);
    String packageName; // "-pkgname" applies to the "-pkgpath" options after it
    while (!w.done()) {
        const char* option = w.take();
        const char* v = nullptr;
        if (std::strcmp(option, "-res") == 0) {
            if ((v = w.next()) != nullptr) {
                m_windowWidth = m_width = readUnsigned(v);
                if ((v = w.next()) != nullptr) {
                    m_windowHeight = m_height = readUnsigned(v);
                }
            }
        } else if (std::strcmp(option, "-msaa") == 0) {
            if ((v = w.next()) != nullptr) {
                m_sampleCount = readUnsigned(v);
            }
        } else if (std::strcmp(option, "-ssaa") == 0) {
            if ((v = w.next()) != nullptr) {
                m_supersampleScale = readFloat(v);
            }
        } else if (std::strcmp(option, "-osd") == 0) {
            if ((v = w.next()) != nullptr) {
                m_osd = isOn(v) ? 1 : 0;
            }
        } else if (std::strcmp(option, "-perf") == 0) {
            if ((v = w.next()) != nullptr) {
                m_perf = isOn(v) ? 1 : 0;
            }
        } else if (std::strcmp(option, "-vsync") == 0) {
            if ((v = w.next()) != nullptr) {
                m_vsync = isOn(v) ? 1 : 0;
            }
        } else if (std::strcmp(option, "-stereoscopic") == 0) {
            if ((v = w.next()) != nullptr) {
                m_stereo = isOn(v) ? 1 : 0;
                m_displayChosen = 1;
            }
        } else if (std::strcmp(option, "-vr") == 0) {
            m_stereo = 1;
            m_displayChosen = 1;
        } else if (std::strcmp(option, "-mono") == 0) {
            m_stereo = 0;
            m_displayChosen = 1;
        } else if (std::strcmp(option, "-360") == 0) {
            m_threeSixty = 1;
        } else if (std::strcmp(option, "-latlong") == 0) {
            m_latlong = 1;
            // Up to three words, whatever they are.
            if ((v = w.next()) != nullptr) {
                u32 n = readUnsigned(v);
                m_windowWidth = m_width = m_windowHeight = m_height = n;
                if ((v = w.next()) != nullptr) {
                    m_latlongWidth = readUnsigned(v);
                    if ((v = w.next()) != nullptr) {
                        m_latlongHeight = readUnsigned(v);
                    }
                }
            }
        } else if (std::strcmp(option, "-stats") == 0) {
            if ((v = w.next()) != nullptr && EngineCore::instance() != nullptr) {
                EngineCore::instance()->setStatsOption(v);
            }
        } else if (std::strcmp(option, "-debug") == 0) {
            m_debug = 1;
        } else if (std::strcmp(option, "-display") == 0) {
            if ((v = w.next()) != nullptr) {
                if (std::strcmp(v, "landscape") == 0) {
                    m_orientation = Landscape;
                } else if (std::strcmp(v, "inv_landscape") == 0) {
                    m_orientation = InverseLandscape;
                } else if (std::strcmp(v, "inv_portrait") == 0) {
                    m_orientation = InversePortrait;
                } else {
                    m_orientation = Portrait;
                }
                if (m_orientation == Landscape || m_orientation == InverseLandscape) {
                    u32 t = m_windowWidth;
                    m_windowWidth = m_windowHeight;
                    m_windowHeight = t;
                }
            }
        } else if (std::strcmp(option, "-webeditor") == 0) {
            if ((v = w.next()) != nullptr) {
                m_webEditor.assign(v);
            }
        } else if (std::strcmp(option, "-sdk") == 0) {
            if ((v = w.next()) != nullptr) {
                m_commonPackagePath.format("%s/packages/common", v);
                m_storyPackagePath.format("%s/packages/story", v);
            }
        } else if (std::strcmp(option, "-pkgname") == 0) {
            if ((v = w.next()) != nullptr) {
                packageName.assign(v);
            }
        } else if (std::strcmp(option, "-pkgpath") == 0) {
            // Only a known package name takes the word; otherwise it is
            // examined as the next option.
            if ((v = w.peek()) != nullptr) {
                if (std::strcmp(packageName.text(), "common") == 0) {
                    m_commonPackagePath.assign(w.next());
                } else if (std::strcmp(packageName.text(), "story") == 0) {
                    m_storyPackagePath.assign(w.next());
                }
            }
        } else if (std::strcmp(option, "-storyConfig") == 0) {
            if ((v = w.next()) != nullptr) {
                m_storyConfigPath.assign(v);
            }
        } else if (std::strcmp(option, "-manifest") == 0) {
            if ((v = w.next()) != nullptr) {
                m_manifestPath.assign(v);
            }
        } else if (std::strcmp(option, "-dumpinfo") == 0) {
            if ((v = w.next()) != nullptr) {
                m_dumpInfoPath.assign(v);
            }
        } else if (std::strcmp(option, "-colormips") == 0) {
            if ((v = w.next()) != nullptr) {
                setImageColourMips(v[0] != '0');
            }
        }
    }
    if (m_latlongWidth == 0) {
        m_latlongWidth = m_width;
    }
    if (m_latlongHeight == 0) {
        m_latlongHeight = m_height;
    }
    return true;
}

void ApplicationBase::reshape(u32 width, u32 height) {
    if (m_reshapeLock != 0) {
        return;
    }
    m_width = width;
    m_height = height;
}

bool ApplicationBase::touchDown(u32, u64, u32, f32, f32) { return false; }
bool ApplicationBase::touchUp(u32, u64, u32, f32, f32) { return false; }
bool ApplicationBase::touchMove(u32, u64, u32, f32, f32) { return false; }
bool ApplicationBase::query() { return false; }

void ApplicationBase::setReshapeLock(bool locked) { m_reshapeLock = locked ? 1 : 0; }

bool ApplicationBase::getReshapeLock() const { return m_reshapeLock != 0; }

void ApplicationBase::resetDisplaySettings() {
    m_width = 720;
    m_height = 1280;
    m_latlongWidth = 0;
    m_latlongHeight = 0;
    m_osd = 1;
    m_vsync = 1;
    m_perf = 0;
    m_stereo = 0;
    m_threeSixty = 0;
    m_latlong = 0;
    m_orientation = Portrait;
    m_webEditor.clear();
    m_commonPackagePath.clear();
    m_storyPackagePath.clear();
    m_storyConfigPath.clear();
    m_manifestPath.clear();
    m_dumpInfoPath.clear();
}

} // namespace kelvo
