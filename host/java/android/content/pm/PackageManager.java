package android.content.pm;

/** Desktop version: the desktop has none of the device's system features. */
public class PackageManager {
    public static final String FEATURE_AUDIO_LOW_LATENCY = "android.hardware.audio.low_latency";

    public boolean hasSystemFeature(String name) {
        return false;
    }
}
