package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Where the library comes from. Nothing is loaded here: the tests look at the file the loader
 * would hand to System.load, with a stand-in jar (a class loader over a folder) whose "library"
 * files hold their platform's name.
 */
class NativeLoaderTest {

    private static final String FILE_NAME = "libpiframebuffer.so";

    @TempDir
    Path dir;

    private Path jarFolder;

    @BeforeEach
    void createFolders() throws IOException {
        jarFolder = Files.createDirectory(dir.resolve("jar"));
    }

    /** A stand-in for a jar carrying the library of each platform folder given. */
    private ClassLoader jarWith(String... platformFolders) throws IOException {
        for (String folder : platformFolders) {
            Path file = jarFolder.resolve(NativeLoader.resourceName(folder));
            Files.createDirectories(file.getParent());
            Files.writeString(file, folder);
        }
        return new URLClassLoader(new URL[] {jarFolder.toUri().toURL()}, null);
    }

    private Path libraryIn(String folder) throws IOException {
        Path file = Files.createDirectories(dir.resolve(folder)).resolve(FILE_NAME);
        Files.writeString(file, folder);
        return file;
    }

    @ParameterizedTest
    @CsvSource({
        "Linux, amd64,   linux-x86_64",
        "Linux, x86_64,  linux-x86_64",
        "Linux, arm,     linux-arm",
        "Linux, aarch64, linux-aarch64",
    })
    void eachProcessorGetsTheLibraryBuiltForIt(String osName, String osArch, String folder) throws IOException {
        ClassLoader jar = jarWith("linux-x86_64", "linux-arm", "linux-aarch64");
        Path extracted = NativeLoader.locate(null, null, osName, osArch, jar);
        assertEquals(folder, Files.readString(extracted));
    }

    @ParameterizedTest
    @CsvSource({
        "Linux,    riscv64, riscv64",
        "Linux,    i386,    i386",
        "Linux,    ppc64le, ppc64le",
        "Mac OS X, aarch64, Mac OS X",
        "Linux,    arm,     linux-arm",
    })
    void aPlatformTheJarLacksIsNamedInTheError(String osName, String osArch, String named) throws IOException {
        ClassLoader jar = jarWith("linux-x86_64", "linux-aarch64");
        UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLoader.locate(null, "", osName, osArch, jar));
        assertTrue(error.getMessage().contains(named), error.getMessage());
        assertTrue(error.getMessage().contains("it carries linux-x86_64, linux-aarch64"), error.getMessage());
    }

    @Test
    void theNamedFileWinsOverTheLibraryPathAndTheJar() throws IOException {
        Path onPath = libraryIn("path");
        ClassLoader jar = jarWith("linux-x86_64");
        assertEquals(Path.of("/opt/fb/libpiframebuffer.so"),
                NativeLoader.locate("/opt/fb/libpiframebuffer.so", onPath.getParent().toString(),
                        "Linux", "amd64", jar));
        // Even on a processor the jar has nothing for.
        assertEquals(Path.of("/opt/fb/libpiframebuffer.so"),
                NativeLoader.locate("/opt/fb/libpiframebuffer.so", "", "Linux", "sparc", jar));
    }

    @Test
    void theFirstLibraryPathFolderHoldingTheFileWinsOverTheJar() throws IOException {
        Path first = libraryIn("first");
        libraryIn("second");
        Files.createDirectories(dir.resolve("empty"));
        String libraryPath = String.join(File.pathSeparator, "", dir.resolve("missing").toString(),
                dir.resolve("empty").toString(), first.getParent().toString(),
                dir.resolve("second").toString());
        assertEquals(first, NativeLoader.locate("", libraryPath, "Linux", "sparc", jarWith("linux-x86_64")));
    }

    @Test
    void aFolderNamedLikeTheLibraryIsNotTakenForIt() throws IOException {
        Files.createDirectories(dir.resolve("odd").resolve(FILE_NAME));
        Path extracted = NativeLoader.locate(null, dir.resolve("odd").toString(), "Linux", "aarch64",
                jarWith("linux-aarch64"));
        assertEquals("linux-aarch64", Files.readString(extracted));
    }

    @Test
    void theJarsCopyIsExtractedToANewOwnerOnlyFile() throws IOException {
        ClassLoader jar = jarWith("linux-arm");
        Path first = NativeLoader.extract("linux-arm", jar);
        Path second = NativeLoader.extract("linux-arm", jar);
        assertNotEquals(first, second);
        for (Path extracted : List.of(first, second)) {
            assertArrayEquals("linux-arm".getBytes(), Files.readAllBytes(extracted));
            assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(extracted)));
            assertEquals(Path.of(System.getProperty("java.io.tmpdir")).toRealPath(),
                    extracted.getParent().toRealPath());
            assertTrue(extracted.getFileName().toString().endsWith(".so"), extracted.toString());
        }
    }
}
