package com.nuvrel.android.kelvo.common;

import android.graphics.SurfaceTexture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionException;

/**
 * Desktop version of the host's texture stream: a surface texture whose
 * frames come from the engine's native window. updateTexImage latches the
 * last posted frame into the attached external texture (native code of the
 * native-window layer, on the calling thread's GL context); the transform is
 * the identity. Each posted frame is reported to the engine on this stream's
 * own thread through nativeOnFrameAvailable(mNativeObj), and nothing once
 * mNativeObj is 0. release ends that thread.
 */
public class TextureStream extends SurfaceTexture {
    /** The engine's handle of this stream; 0 when it reports no frames. */
    public volatile int mNativeObj;

    private final boolean mFlag;
    private int mAttachedTexture;
    private ExecutorService mReporter;
    private boolean mReleased;

    public TextureStream(int nativeObj, int texName, boolean flag) {
        super(texName);
        mNativeObj = nativeObj;
        mFlag = flag;
        mAttachedTexture = texName;
    }

    public boolean flag() {
        return mFlag;
    }

    public synchronized boolean isReleased() {
        return mReleased;
    }

    public void attachToGLContext(int texName) {
        mAttachedTexture = texName;
    }

    public void detachFromGLContext() {
        mAttachedTexture = 0;
    }

    public void getTransformMatrix(float[] matrix) {
        for (int i = 0; i < 16 && i < matrix.length; ++i) {
            matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
        }
    }

    public void updateTexImage() {
        int texture = mAttachedTexture;
        if (texture != 0 && texture != -1) {
            nativeLatch(this, texture);
        }
    }

    public void releaseTexImage() {
    }

    @Override
    public void release() {
        ExecutorService reporter;
        synchronized (this) {
            mReleased = true;
            reporter = mReporter;
            mReporter = null;
        }
        if (reporter != null) {
            reporter.shutdown();
        }
        super.release();
    }

    /** Called by the native window on the producer's thread after each posted buffer. */
    void onFramePosted() {
        ExecutorService reporter;
        synchronized (this) {
            if (mReleased) {
                return;
            }
            if (mReporter == null) {
                mReporter = Executors.newSingleThreadExecutor(r -> {
                    Thread t = new Thread(r, "KelvoTextureStream");
                    t.setDaemon(true);
                    return t;
                });
            }
            reporter = mReporter;
        }
        try {
            reporter.execute(() -> {
                int handle = mNativeObj;
                if (handle != 0) {
                    nativeOnFrameAvailable(handle);
                }
            });
        } catch (RejectedExecutionException e) {
            // released meanwhile
        }
    }

    private static native void nativeOnFrameAvailable(int nativeObj);

    private static native boolean nativeLatch(SurfaceTexture texture, int externalTexture);
}
