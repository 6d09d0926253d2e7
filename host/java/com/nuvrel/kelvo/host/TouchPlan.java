package com.nuvrel.kelvo.host;

import java.util.ArrayList;
import java.util.List;

/**
 * Scripted touches: "F:X,Y" puts pointer 0 down at window pixel (X, Y) just
 * before frame F is drawn and lifts it just after; "none" means no touch.
 */
public final class TouchPlan {
    /** One touch: its frame and window point. */
    public static final class Touch {
        public final int frame;
        public final float x;
        public final float y;

        Touch(int frame, float x, float y) {
            this.frame = frame;
            this.x = x;
            this.y = y;
        }
    }

    private final List<Touch> touches = new ArrayList<>();
    private boolean given;

    /** Adds one option value; IllegalArgumentException for malformed text. */
    public void add(String text) {
        given = true;
        if (text.equals("none")) {
            return;
        }
        int colon = text.indexOf(':');
        int comma = text.indexOf(',', colon + 1);
        if (colon <= 0 || comma < 0) {
            throw new IllegalArgumentException("--touch takes F:X,Y or none, not \"" + text + "\"");
        }
        try {
            int frame = Integer.parseInt(text.substring(0, colon));
            float x = Float.parseFloat(text.substring(colon + 1, comma));
            float y = Float.parseFloat(text.substring(comma + 1));
            if (!Float.isFinite(x) || !Float.isFinite(y)) {
                throw new NumberFormatException();
            }
            touches.add(new Touch(frame, x, y));
        } catch (NumberFormatException e) {
            throw new IllegalArgumentException("--touch takes F:X,Y or none, not \"" + text + "\"");
        }
    }

    /** True once any --touch was given (also "none"). */
    public boolean isGiven() {
        return given;
    }

    /** The default play's touch, when none was given. */
    public void addDefault(int frame, float x, float y) {
        touches.add(new Touch(frame, x, y));
    }

    /** Null when every touch lies within the play and the window, else what is wrong. */
    public String check(int frames, int width, int height) {
        for (Touch t : touches) {
            if (t.frame < 0 || t.frame >= frames) {
                return "--touch frame " + t.frame + " is outside 0 to " + (frames - 1);
            }
            if (t.x < 0 || t.y < 0 || t.x >= width || t.y >= height) {
                return "--touch point (" + t.x + ", " + t.y + ") is outside the " + width + "x" + height + " window";
            }
        }
        return null;
    }

    /** The touches of frame i, in the order given. */
    public List<Touch> at(int frame) {
        List<Touch> out = new ArrayList<>();
        for (Touch t : touches) {
            if (t.frame == frame) {
                out.add(t);
            }
        }
        return out;
    }

    public int size() {
        return touches.size();
    }
}
