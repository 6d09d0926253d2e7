package android.view;

import android.graphics.SurfaceTexture;

/**
 * Desktop version: a producer surface over a SurfaceTexture. The engine
 * takes its native window (a CPU buffer of the texture's default buffer
 * size) until the surface is released.
 */
public class Surface {
    final SurfaceTexture mSurfaceTexture;
    boolean mValid = true;

    public Surface(SurfaceTexture surfaceTexture) {
        mSurfaceTexture = surfaceTexture;
    }

    public boolean isValid() {
        return mValid;
    }

    public void release() {
        mValid = false;
    }
}
