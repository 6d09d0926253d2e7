/*
 * Parses the platform option words into the application's settings and keeps the window size in
 * step with the host. Each parse starts from the defaults, applies the last size the host
 * reported, then walks the words in order, so a later option overrides an earlier one. The window
 * size and the size handed to the script are separate: a host resize always stores the first,
 * while the second goes through reshape and can be held back by the lock. The host's size lives
 * outside the resettable options, which is how it outlasts a parse.
 */
#include "engine/lua/application_base.h"

#include "engine/core/engine_core.h"
#include "engine/core/option_words.h"
#include "engine/resource/image_flags.h"

#include <cmath>
#include <cstring>

namespace kelvo {

ApplicationBase* g_application = nullptr;

ApplicationBase::ApplicationBase() {
    // A later application leaves the pointer alone, and its destructor then finds another object
    // there and does not clear it.
    if (g_application == nullptr) {
        g_application = this;
    }
}

ApplicationBase::~ApplicationBase() {
    if (g_application == this) {
        g_application = nullptr;
    }
}

// A word that matches no option is skipped, and an option whose value is missing at the end of the
// words leaves its setting as it was.
bool ApplicationBase::parseArgs(const char* const* words, u32 count) {
    // Assigns only the option part of the object, so the reshape lock and the host's window size
    // survive.
    platformOptions() = PlatformOptions();
    // Only the window size is taken from the host; the script's size stays at its default until an
    // option or a reshape changes it.
    if (m_hostWindowWidth != 0 && m_hostWindowHeight != 0) {
        m_windowWidth = m_hostWindowWidth;
        m_windowHeight = m_hostWindowHeight;
    }
    // This switch is not a field of the options, so the assignment above does not reset it and an
    // earlier -colormips would carry over.
    setImageColourMips(false);
    OptionWords w(words, count);
    String packageName; // "-pkgname" applies to the "-pkgpath" options after it
    while (!w.done()) {
        const char* option = w.next();
        const char* v = nullptr;
        if (std::strcmp(option, "-res") == 0) {
            if ((v = w.next()) != nullptr) {
                // The width is stored before the height is read, so a lone number still changes
                // the width.
                m_windowWidth = m_width = readOptionUnsigned(v);
                if ((v = w.next()) != nullptr) {
                    m_windowHeight = m_height = readOptionUnsigned(v);
                }
            }
        } else if (std::strcmp(option, "-msaa") == 0) {
            if ((v = w.next()) != nullptr) {
                m_sampleCount = readOptionUnsigned(v);
            }
        } else if (std::strcmp(option, "-ssaa") == 0) {
            if ((v = w.next()) != nullptr) {
                // Only a finite scale: the lens display multiplies its size by it.
                const f32 scale = readOptionFloat(v);
                m_supersampleScale = std::isfinite(scale) ? scale : 0.0f;
            }
        } else if (std::strcmp(option, "-osd") == 0) {
            if ((v = w.next()) != nullptr) {
                m_osd = isOptionOn(v) ? 1 : 0;
            }
        } else if (std::strcmp(option, "-perf") == 0) {
            if ((v = w.next()) != nullptr) {
                m_perf = isOptionOn(v) ? 1 : 0;
            }
        } else if (std::strcmp(option, "-vsync") == 0) {
            if ((v = w.next()) != nullptr) {
                m_vsync = isOptionOn(v) ? 1 : 0;
            }
        } else if (std::strcmp(option, "-stereoscopic") == 0) {
            if ((v = w.next()) != nullptr) {
                m_stereo = isOptionOn(v) ? 1 : 0;
                // Set for either answer: turning stereo off is a choice of display too.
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
                u32 n = readOptionUnsigned(v);
                // The first number gives a square size for both window and script, the next two
                // the latitude-longitude size. "-latlong 1024 4096 2048" gives 1024 by 1024 and
                // 4096 by 2048.
                m_windowWidth = m_width = m_windowHeight = m_height = n;
                if ((v = w.next()) != nullptr) {
                    m_latlongWidth = readOptionUnsigned(v);
                    if ((v = w.next()) != nullptr) {
                        m_latlongHeight = readOptionUnsigned(v);
                    }
                }
            }
        } else if (std::strcmp(option, "-stats") == 0) {
            // The word is taken before the engine is tested for, so without an engine it is still
            // consumed and not examined as an option.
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
                // Swaps the window size as it stands at this word, so order matters: "-res 720
                // 1280 -display landscape" gives a window of 1280 by 720, while a -res placed
                // afterwards overwrites the swapped size. The script's size is not swapped.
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
                // Sets both package paths from one root; a later -pkgname and -pkgpath pair can
                // still replace either of them.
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
                // Looks at the first character only: any word that does not begin with 0 turns the
                // mips on.
                setImageColourMips(v[0] != '0');
            }
        }
    }
    // Done after the loop so that the final size counts wherever its option stood. With "-latlong
    // 1024" alone both dimensions become 1024.
    if (m_latlongWidth == 0) {
        m_latlongWidth = m_width;
    }
    if (m_latlongHeight == 0) {
        m_latlongHeight = m_height;
    }
    return true;
}

void ApplicationBase::windowResized(u32 width, u32 height) {
    // Remembered apart from the current window size, which options can change, so that the next
    // parseArgs can start from the real window.
    m_hostWindowWidth = width;
    m_hostWindowHeight = height;
    m_windowWidth = width;
    m_windowHeight = height;
    // A virtual call, so a derived application's own reshape runs. With the lock set, the base
    // version keeps the script's old size although the window fields have already changed.
    reshape(width, height);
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

// Works field by field because the settings that must outlast a stop share the same structure. The
// package paths become empty here; their relative default paths come back with the next parseArgs.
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
