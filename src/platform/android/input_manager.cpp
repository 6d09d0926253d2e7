/*
 * Keeps one input snapshot and answers queries from it. update() has the engine's input source
 * refill the snapshot, then derives the pointer delta, the moving flag and the button mask from
 * the values before and after the refill. The getters compute nothing new, so two reads between
 * updates agree unless someone writes through state(). endFrame() goes to the same source and
 * leaves the snapshot alone.
 */
#include "platform/android/input_manager.h"

#include "engine/core/engine_core.h"

namespace kelvo {

namespace {

bool keyBit(const KeySet& set, u32 key) {
    if (key >= InputManager::kKeyCount) {
        return false;
    }
    // Key 40 is bit 8 of word 1: 40 / 32 = 1 and 40 % 32 = 8.
    return (set.words[key / 32] >> (key % 32) & 1u) != 0;
}

bool anyBit(const KeySet& set) {
    // The fixed bound of 3 keeps the loop inside words whatever wordCount says.
    for (u32 i = 0; i < set.wordCount && i < 3; ++i) {
        if (set.words[i] != 0) {
            return true;
        }
    }
    return false;
}

TouchInputSource* engineInputSource() {
    EngineCore* engine = EngineCore::instance();
    return engine != nullptr ? engine->m_inputSource : nullptr;
}

} // namespace

void InputState::clear() {
    *this = InputState();
    for (TouchPoint& t : touches) {
        t = TouchPoint();
        t.phase = 0;
    }
}

KELVO_DEFINE_TYPE(InputManager, "InputManager", IService::typeRecord())

InputManager::InputManager() : m_state(new InputState()) { m_state->clear(); }

InputManager::~InputManager() { delete m_state; }

void InputManager::update() {
    TouchInputSource* source = engineInputSource();
    if (source == nullptr) {
        return;
    }
    // These must be read before fillInputState() overwrites the snapshot.
    f32 oldX = m_state->pointerX;
    f32 oldY = m_state->pointerY;
    bool wasDown = m_state->buttonDown[0] != 0;
    source->fillInputState(m_state);
    // Needs the button down in both snapshots; otherwise the jump from the last release point to a
    // new press would count as movement. A held but still pointer gives a zero delta with moving
    // at 1.
    if (m_state->buttonDown[0] != 0 && wasDown) {
        m_pointerDeltaX = m_state->pointerX - oldX;
        m_pointerDeltaY = m_state->pointerY - oldY;
        m_state->moving = 1;
    } else {
        m_state->moving = 0;
    }
    m_buttonMask = (m_state->buttonDown[0] != 0 ? 1u : 0u) | (m_state->buttonDown[1] != 0 ? 2u : 0u) |
                   (m_state->buttonDown[2] != 0 ? 4u : 0u);
}

void InputManager::endFrame() {
    TouchInputSource* source = engineInputSource();
    if (source != nullptr) {
        source->endFrame();
    }
}

bool InputManager::isKeyDown(u32 key, u32 modifierMask) const {
    // A mask of 0 passes with any modifiers; extra held modifiers don't matter.
    return (m_state->modifiers & modifierMask) == modifierMask && keyBit(m_state->keysDown, key);
}

bool InputManager::wasKeyPressed(u32 key, u32 modifierMask) const {
    return (m_state->modifiers & modifierMask) == modifierMask && keyBit(m_state->keysPressed, key);
}

bool InputManager::wasKeyReleased(u32 key, u32 modifierMask) const {
    return (m_state->modifiers & modifierMask) == modifierMask && keyBit(m_state->keysReleased, key);
}

bool InputManager::anyKeyDown() const { return anyBit(m_state->keysDown); }
bool InputManager::anyKeyPressed() const { return anyBit(m_state->keysPressed); }
bool InputManager::anyKeyReleased() const { return anyBit(m_state->keysReleased); }

void InputManager::getMousePosition(f32* x, f32* y) const {
    *x = m_state->pointerX;
    *y = m_state->pointerY;
}

void InputManager::getMouseDelta(f32* x, f32* y) const {
    *x = m_pointerDeltaX;
    *y = m_pointerDeltaY;
}

u8 InputManager::getMouseButton(u32 i) const { return i < 3 ? m_state->buttonDown[i] : 0; }

u8 InputManager::getMouseDblClick(u32 i) const { return i < 3 ? m_state->buttonDblClick[i] : 0; }

const TouchPoint* InputManager::getTouch(u32 i) const {
    if (i >= m_state->touchCount || i >= TouchInputSource::kSlots) {
        return nullptr;
    }
    // The result points into the snapshot, so a later update() can change what it shows.
    u32 slot = m_state->touchOrder[i];
    if (slot >= TouchInputSource::kSlots) {
        return nullptr;
    }
    return &m_state->touches[slot];
}

InputManager* getInputManager() { return ServiceRegistry::get<InputManager>(); }

} // namespace kelvo
