package android.content;

import android.content.pm.ApplicationInfo;
import android.content.pm.PackageManager;
import android.media.AudioManager;

import java.io.File;
import java.net.URISyntaxException;

/**
 * Desktop version of the host application's context, with what the engine
 * asks of it: the "audio" system service, the package manager and the
 * application's package, which on the desktop is the asset zip the build
 * writes beside the host jar (its entries "assets/kqp/common/..." are the
 * engine's own content).
 */
public class Context {
    public static final String AUDIO_SERVICE = "audio";
    static final String ASSET_PACKAGE = "kelvo-assets.zip";
    /** A system property that, when set, names the package instead (tests set it). */
    public static final String SOURCE_DIR_PROPERTY = "kelvo.host.sourceDir";

    private final AudioManager audio = new AudioManager();
    private final PackageManager packages = new PackageManager();

    public Object getSystemService(String name) {
        return AUDIO_SERVICE.equals(name) ? audio : null;
    }

    public PackageManager getPackageManager() {
        return packages;
    }

    /** The application's information; its sourceDir is the package's path. */
    public ApplicationInfo getApplicationInfo() {
        ApplicationInfo info = new ApplicationInfo();
        String override = System.getProperty(SOURCE_DIR_PROPERTY);
        info.sourceDir = override != null ? override : getPackageCodePath();
        return info;
    }

    /** The package's path: the asset zip beside the jar this class came from, or "" when unknown. */
    public String getPackageCodePath() {
        try {
            File jar = new File(Context.class.getProtectionDomain().getCodeSource().getLocation().toURI());
            File dir = jar.isDirectory() ? jar : jar.getParentFile();
            return dir != null ? new File(dir, ASSET_PACKAGE).getPath() : "";
        } catch (URISyntaxException | SecurityException | NullPointerException e) {
            return "";
        }
    }
}
