package android.content.pm;

/** Desktop version: what the engine reads of the application's information. */
public class ApplicationInfo {
    /** The path of the application's package (a zip file). */
    public String sourceDir;
}
