package org.zarvo.pi.framebuffer;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Finds and loads the native library, once per class loader. In order:
 * <ol>
 * <li>the file named by the system property {@value FrameBuffer#LIBRARY_PROPERTY};</li>
 * <li>{@code libpiframebuffer.so} in a folder of {@code java.library.path};</li>
 * <li>the copy for this processor carried in the jar under {@code native/linux-ARCH/}, extracted
 * to a temporary file only this user can read, which is deleted when the JVM exits.</li>
 * </ol>
 * A library found by the first two ways is loaded as it is, even if it fails: a broken install
 * should be seen, not hidden by the jar's copy.
 */
final class NativeLoader {

    /** Folder of the jar that holds one folder per platform, each with the library file. */
    static final String RESOURCE_FOLDER = "native";
    static final List<String> PLATFORM_FOLDERS = List.of("linux-x86_64", "linux-arm", "linux-aarch64");

    private static boolean loaded;

    private NativeLoader() {}

    static synchronized void load() {
        if (loaded) return;
        Path file = locate(System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                System.getProperty("java.library.path"), System.getProperty("os.name"),
                System.getProperty("os.arch"), NativeLoader.class.getClassLoader());
        System.load(file.toString());
        loaded = true;
    }

    /**
     * The file to load: the one the property names, else the one on the library path, else the
     * jar's copy for the platform, extracted.
     *
     * @throws UnsatisfiedLinkError if none applies; the message names the platform
     */
    static Path locate(String propertyFile, String libraryPath, String osName, String osArch,
            ClassLoader jar) {
        if (propertyFile != null && !propertyFile.isEmpty()) return Paths.get(propertyFile);
        Path onPath = findOnLibraryPath(libraryPath, System.mapLibraryName(FrameBuffer.LIBRARY_NAME));
        if (onPath != null) return onPath;
        String folder = platformFolder(osName, osArch, jar);
        return extract(folder, jar);
    }

    /** The first folder of a path list (as java.library.path is written) that holds the file. */
    static Path findOnLibraryPath(String libraryPath, String fileName) {
        if (libraryPath == null) return null;
        for (String folder : libraryPath.split(File.pathSeparator)) {
            if (folder.isEmpty()) continue;
            Path candidate = Paths.get(folder, fileName);
            if (Files.isRegularFile(candidate)) return candidate.toAbsolutePath();
        }
        return null;
    }

    /**
     * The jar's folder for a platform, from the JVM's os.name and os.arch: amd64 is what
     * OpenJDK reports on x86-64, arm on 32-bit ARM (armhf), aarch64 on 64-bit ARM.
     *
     * @throws UnsatisfiedLinkError for a platform no jar carries
     */
    static String platformFolder(String osName, String osArch, ClassLoader jar) {
        String arch = osArch == null ? "" : osArch.toLowerCase(Locale.ROOT);
        if (osName != null && osName.toLowerCase(Locale.ROOT).startsWith("linux")) {
            switch (arch) {
                case "amd64":
                case "x86_64":
                    return "linux-x86_64";
                case "arm":
                    return "linux-arm";
                case "aarch64":
                    return "linux-aarch64";
                default:
                    break;
            }
        }
        throw missingPlatform(osName + " " + osArch, jar);
    }

    /** The platform folders this jar holds a library for. */
    static List<String> carriedPlatforms(ClassLoader jar) {
        List<String> carried = new ArrayList<>();
        for (String folder : PLATFORM_FOLDERS) {
            if (jar.getResource(resourceName(folder)) != null) carried.add(folder);
        }
        return carried;
    }

    static String resourceName(String platformFolder) {
        return RESOURCE_FOLDER + "/" + platformFolder + "/"
                + System.mapLibraryName(FrameBuffer.LIBRARY_NAME);
    }

    /**
     * Copies a library from the jar into a new temporary file. The file is created owner-only
     * before a byte is written, so no other user can read or swap it before it is loaded.
     */
    static Path extract(String platformFolder, ClassLoader jar) {
        String resource = resourceName(platformFolder);
        try (InputStream in = jar.getResourceAsStream(resource)) {
            if (in == null) throw missingPlatform(platformFolder, jar);
            Path file = Files.createTempFile("libpiframebuffer-", ".so",
                    PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
            file.toFile().deleteOnExit();
            // Written through the existing file: Files.copy would replace it with one of default mode.
            try (OutputStream out = Files.newOutputStream(file)) {
                in.transferTo(out);
            }
            return file;
        } catch (IOException e) {
            UnsatisfiedLinkError error = new UnsatisfiedLinkError(
                    "cannot extract " + resource + " to a temporary file: " + e.getMessage());
            error.initCause(e);
            throw error;
        }
    }

    private static UnsatisfiedLinkError missingPlatform(String platform, ClassLoader jar) {
        List<String> carried = carriedPlatforms(jar);
        return new UnsatisfiedLinkError("no native " + System.mapLibraryName(FrameBuffer.LIBRARY_NAME)
                + " for " + platform + " in the jar (it carries "
                + (carried.isEmpty() ? "none" : String.join(", ", carried))
                + "); put the library on java.library.path or name the file with -D"
                + FrameBuffer.LIBRARY_PROPERTY + "=FILE");
    }
}
