package android.content;

import android.content.pm.PackageManager;
import android.media.AudioManager;

/**
 * Desktop version of the host application's context, with what the engine
 * asks of it: the "audio" system service and the package manager.
 */
public class Context {
    public static final String AUDIO_SERVICE = "audio";

    private final AudioManager audio = new AudioManager();
    private final PackageManager packages = new PackageManager();

    public Object getSystemService(String name) {
        return AUDIO_SERVICE.equals(name) ? audio : null;
    }

    public PackageManager getPackageManager() {
        return packages;
    }
}
