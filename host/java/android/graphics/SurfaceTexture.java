package android.graphics;

/**
 * Desktop version: a texture name and the default size of the buffers a
 * Surface made from it gives its producer (1 x 1 until set).
 */
public class SurfaceTexture {
    final int mTexName;
    int mWidth = 1;
    int mHeight = 1;

    public SurfaceTexture(int texName) {
        mTexName = texName;
    }

    public void setDefaultBufferSize(int width, int height) {
        mWidth = width;
        mHeight = height;
    }

    public void release() {
    }
}
