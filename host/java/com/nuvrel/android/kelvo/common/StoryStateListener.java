package com.nuvrel.android.kelvo.common;

/**
 * Receives the player's reports. The engine calls onStoryState on the host's
 * GL thread or on its prepare thread "KL_PLAYER_PREP".
 */
public interface StoryStateListener {
    void onStoryState(int code, int sub, String message);
}
