#pragma once
// The per-frame input snapshot and the service that keeps it. Scripts, the
// tracking camera, the shader uniforms and the sensor fusion read the
// snapshot; only the touch source writes it here, so the key sets, the
// modifiers and the wheel stay empty. Render thread only; nothing is locked.

#include "engine/core/service.h"
#include "engine/core/types.h"
#include "platform/android/touch_input.h"

namespace kelvo {

// A bit set of 96 keys in three words.
struct KeySet {
    u32 words[3] = {};
    u32 wordCount = 3;
    u32 lastWordMask = 0x7FF;
};

struct InputState {
    KeySet keysDown;
    KeySet keysPressed;
    KeySet keysReleased;
    u32 modifiers = 0;
    f32 pointerX = 0.0f;
    f32 pointerY = 0.0f;
    i32 wheelDelta = 0;
    u8 buttonDown[3] = {};
    u8 buttonDblClick[3] = {};
    u8 buttonReleased[3] = {};
    u8 moving = 0;
    u32 touchCount = 0;
    TouchPoint touches[TouchInputSource::kSlots];
    u32 touchOrder[TouchInputSource::kSlots] = {};
    u32 deviceRotation = 0; // quarter turns

    // All zero, key-set word counts 3 and masks 0x7FF; touch phases 0.
    void clear();
};

class InputManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    static constexpr u32 kKeyCount = 96;

    // With a new, cleared snapshot.
    InputManager();
    ~InputManager() override;
    static InputManager* create() { return new InputManager(); }

    // Copies the engine object's input source into the snapshot; nothing
    // without an engine object or input source.
    void update() override;
    // Ends the input frame of the engine object's input source.
    static void endFrame();

    // False unless every bit of modifierMask is held; then the key's bit.
    bool isKeyDown(u32 key, u32 modifierMask) const;
    bool wasKeyPressed(u32 key, u32 modifierMask) const;
    bool wasKeyReleased(u32 key, u32 modifierMask) const;
    bool anyKeyDown() const;
    bool anyKeyPressed() const;
    bool anyKeyReleased() const;

    u32 getModifiers() const { return m_state->modifiers; }
    void getMousePosition(f32* x, f32* y) const;
    // The movement of the primary touch between the last two snapshots in
    // which it was down; kept while it is up.
    void getMouseDelta(f32* x, f32* y) const;
    i32 getMouseWheelDelta() const { return m_state->wheelDelta; }
    // buttonDown[i]; 0 for i above 2.
    u8 getMouseButton(u32 i) const;
    u8 getMouseDblClick(u32 i) const;
    bool isMouseMoving() const { return m_state->moving != 0; }
    u32 getButtonMask() const { return m_buttonMask; }

    u32 getTouchCount() const { return m_state->touchCount; }
    // The i-th touch in report order, or null when i >= touchCount or the
    // order entry names no slot.
    const TouchPoint* getTouch(u32 i) const;
    u32 getDeviceRotation() const { return m_state->deviceRotation; }

    // The snapshot itself, for readers that copy it whole (and for tests).
    InputState* state() { return m_state; }
    const InputState* state() const { return m_state; }

    InputManager(const InputManager&) = delete;
    InputManager& operator=(const InputManager&) = delete;

private:
    InputState* m_state;
    f32 m_pointerDeltaX = 0.0f;
    f32 m_pointerDeltaY = 0.0f;
    u32 m_buttonMask = 0;
};

// Gets or creates the service.
InputManager* getInputManager();

} // namespace kelvo
