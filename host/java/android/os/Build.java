package android.os;

/**
 * Desktop version of the build identifiers. Each value comes from a system
 * property when it is set ("kelvo.build.DEVICE", "kelvo.build.MODEL",
 * "kelvo.build.BOARD", "kelvo.build.SDK_INT") and has a default otherwise;
 * load() reads them again, so tests can change them.
 */
public final class Build {
    public static String DEVICE;
    public static String MODEL;
    public static String BOARD;

    static {
        load();
    }

    private Build() {
    }

    public static void load() {
        DEVICE = System.getProperty("kelvo.build.DEVICE", "desktop");
        MODEL = System.getProperty("kelvo.build.MODEL", "Kelvo Desktop");
        BOARD = System.getProperty("kelvo.build.BOARD", "linux");
        VERSION.load();
    }

    public static final class VERSION {
        public static int SDK_INT;

        static {
            load();
        }

        private VERSION() {
        }

        static void load() {
            SDK_INT = Integer.getInteger("kelvo.build.SDK_INT", 30);
        }
    }
}
