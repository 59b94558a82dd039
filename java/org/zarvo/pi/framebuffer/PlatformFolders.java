package org.zarvo.pi.framebuffer;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The jar's folders of native builds, {@code native/linux-ARCH/}, and which one a JVM takes.
 * Both 32-bit ARM builds are ARMv6 code: {@code linux-arm} for a hard-float JVM (Raspberry Pi OS,
 * Debian armhf), {@code linux-armel} for a soft-float one (Debian armel).
 */
final class PlatformFolders {

    /** Folder of the jar that holds one folder per platform, each with the library file. */
    private static final String RESOURCE_FOLDER = "native";
    private static final List<String> PLATFORM_FOLDERS =
            List.of("linux-x86_64", "linux-arm", "linux-armel", "linux-aarch64");

    private PlatformFolders() {}

    /**
     * The jar's folder for a platform, from the JVM's os.name and os.arch: amd64 is what
     * OpenJDK reports on x86-64, arm on 32-bit ARM, aarch64 on 64-bit ARM. On 32-bit ARM the
     * float ABI of this JVM picks between the two builds.
     *
     * @throws UnsatisfiedLinkError for a platform no jar carries, or an ARM processor older than
     *     ARMv6
     */
    static String of(String osName, String osArch, ArmPlatform arm, ClassLoader jar) {
        String arch = osArch == null ? "" : osArch.toLowerCase(Locale.ROOT);
        if (osName != null && osName.toLowerCase(Locale.ROOT).startsWith("linux")) {
            switch (arch) {
                case "amd64":
                case "x86_64":
                    return "linux-x86_64";
                case "arm":
                    if (arm.olderThanArmv6()) throw olderArm(arm, jar);
                    return arm.softFloat() ? "linux-armel" : "linux-arm";
                case "aarch64":
                    return "linux-aarch64";
                default:
                    break;
            }
        }
        throw missing(osName + " " + osArch, jar);
    }

    /** Where the jar holds the library for a platform folder. */
    static String resourceName(String platformFolder) {
        return RESOURCE_FOLDER + "/" + platformFolder + "/" + NativeLoader.FILE_NAME;
    }

    /** The platform folders this jar holds a library for. */
    static List<String> carried(ClassLoader jar) {
        List<String> carried = new ArrayList<>();
        for (String folder : PLATFORM_FOLDERS) {
            if (jar.getResource(resourceName(folder)) != null) carried.add(folder);
        }
        return carried;
    }

    /** The platform of a jar folder in words, for a folder the jar lacks. */
    static String describe(String platformFolder) {
        if (!platformFolder.startsWith("linux-arm")) return platformFolder;
        return platformFolder + " (32-bit ARM, a " + (platformFolder.equals("linux-armel") ? "soft" : "hard")
                + "-float JVM)";
    }

    /** A platform, in words, that the jar carries no library for. */
    static UnsatisfiedLinkError missing(String platform, ClassLoader jar) {
        return new UnsatisfiedLinkError("no native " + NativeLoader.FILE_NAME + " for " + platform
                + " in the jar (it carries " + carriedList(jar) + "); put the library on java.library.path"
                + " or name the file with -D" + FrameBuffer.LIBRARY_PROPERTY + "=FILE");
    }

    private static UnsatisfiedLinkError olderArm(ArmPlatform arm, ClassLoader jar) {
        return new UnsatisfiedLinkError("this JVM runs on an ARMv" + arm.architecture + " processor ("
                + arm.architectureSource + " in /proc/cpuinfo), and the jar's 32-bit ARM libraries are built for"
                + " ARMv6 or later (it carries " + carriedList(jar) + "); build " + NativeLoader.FILE_NAME
                + " on this machine and name the file with -D" + FrameBuffer.LIBRARY_PROPERTY + "=FILE");
    }

    private static String carriedList(ClassLoader jar) {
        List<String> carried = carried(jar);
        return carried.isEmpty() ? "none" : String.join(", ", carried);
    }
}
