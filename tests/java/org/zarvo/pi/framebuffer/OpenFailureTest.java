package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.GroupPrincipal;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Each way an open fails, provoked for real, and the message that says why and what to do. */
class OpenFailureTest {

    @TempDir
    Path dir;

    private static boolean isRoot() {
        return "root".equals(System.getProperty("user.name"));
    }

    /** Runs a command of the system (mknod, mkfifo, setpriv); whether it succeeded. */
    private static boolean run(String... command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).redirectErrorStream(true)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        return process.waitFor(60, TimeUnit.SECONDS) && process.exitValue() == 0;
    }

    private static FrameBufferException openFails(String name) {
        try {
            FrameBuffer.open(name).close();
        } catch (FrameBufferException e) {
            assertEquals(name, e.getDeviceName());
            return e;
        }
        throw new AssertionError(name + " opened");
    }

    /** The system's reason for a loop of links, as the JDK words it (its text varies between releases). */
    private static String loopReason(Path path) {
        try {
            path.toRealPath();
        } catch (java.nio.file.FileSystemException e) {
            assertTrue(e.getReason().startsWith("Too many levels of symbolic links"), e.getReason());
            return e.getReason();
        } catch (IOException e) {
            throw new AssertionError(e);
        }
        throw new AssertionError(path + " resolves");
    }

    @Test
    void eachFailureSaysWhatTheNodeIsAndWhatToDo() throws Exception {
        String devices = OpenDiagnosis.ofThisMachine().existingDevices();
        Path file = Files.write(dir.resolve("frame.raw"), new byte[16]);
        Path link = Files.createSymbolicLink(dir.resolve("fb-link"), dir.resolve("gone"));
        Path loop = Files.createSymbolicLink(dir.resolve("loop-a"), Path.of("loop-b"));
        Files.createSymbolicLink(dir.resolve("loop-b"), Path.of("loop-a"));
        String tooLong = dir + "/" + "f".repeat(256);
        // path, code, message
        List<String[]> cases = new ArrayList<>(Arrays.asList(new String[][] {
            {"/no/such/fb9", "1", "cannot open framebuffer device /no/such/fb9: it does not exist. " + devices},
            {link.toString(), "1", "cannot open framebuffer device " + link + ": it is a symbolic link to "
                    + dir.resolve("gone") + ", which does not exist. " + devices},
            {dir.toString(), "1", "cannot open framebuffer device " + dir + ": it is a directory, not a framebuffer "
                    + "device node. " + devices},
            {dir + "/", "1", "cannot open framebuffer device " + dir + "/: it is a directory, not a framebuffer "
                    + "device node. " + devices},
            // The system's own answers, with its reason: ENOTDIR for a trailing slash or a file taken
            // for a folder, ELOOP, ENAMETOOLONG; none of them is a folder closed to this user.
            {"/dev/null/", "1", "cannot open framebuffer device /dev/null/: the name ends in a slash, which asks for a "
                    + "folder; /dev/null is no folder: give the name without the slash"},
            {"/dev/null/.", "1", "cannot open framebuffer device /dev/null/.: the system cannot look it up: Not a "
                    + "directory (/dev/null/.). " + devices},
            {file + "/fb0", "1", "cannot open framebuffer device " + file + "/fb0: the system cannot look it up: Not a "
                    + "directory (" + file + "/fb0). " + devices},
            {file + "/", "1", "cannot open framebuffer device " + file + "/: the name ends in a slash, which asks for "
                    + "a folder; " + file + " is no folder: give the name without the slash"},
            {"/no/such/fb9/", "1", "cannot open framebuffer device /no/such/fb9/: the name ends in a slash, which asks "
                    + "for a folder; as for /no/such/fb9 without it, it does not exist. " + devices},
            {loop.toString(), "1", "cannot open framebuffer device " + loop + ": the system cannot look it up: "
                    + loopReason(loop) + " (" + loop + "). " + devices},
            {tooLong, "1", "cannot open framebuffer device " + tooLong + ": the system cannot look it up: File name too "
                    + "long (" + tooLong + "). " + devices},
            {"/dev/null", "2", "/dev/null is not a framebuffer device: it answered no screen information (it is one "
                    + "of the kernel's memory devices, as /dev/null, /dev/zero and /dev/kmsg are; a framebuffer's node is "
                    + "a character device of major number 29). " + devices},
            {file.toString(), "2", file + " is not a framebuffer device: it answered no screen information (it is a "
                    + "regular file). " + devices},
            {"dummy_65536x16384", "1", "cannot open dummy device \"dummy_65536x16384\": it is too large; a dummy "
                    + "device holds at most 1073741823 pixels (its last frame, 4 bytes a pixel, must fit in 4 GiB)"},
            {"dummy_99999999999999999999x1", "1", "cannot open dummy device \"dummy_99999999999999999999x1\": it is "
                    + "too large; a dummy device holds at most 1073741823 pixels (its last frame, 4 bytes a pixel, "
                    + "must fit in 4 GiB)"},
        }));
        Path fifo = dir.resolve("fifo");
        if (run("mkfifo", fifo.toString())) {
            cases.add(new String[] {fifo.toString(), "2", fifo + " is not a framebuffer device: it answered no "
                    + "screen information (it is a named pipe (FIFO)). " + devices});
        }
        // A framebuffer node whose driver is not there (minor 31 is past the kernel's 32 framebuffers - 1).
        Path stale = dir.resolve("fb31");
        if (isRoot() && run("mknod", stale.toString(), "c", "29", "31")) {
            cases.add(new String[] {stale.toString(), "1", "cannot open framebuffer device " + stale + ": it is a "
                    + "framebuffer device node that this user may read and write, but opening it failed: no driver "
                    + "answers for it (a node left behind by a driver that is not loaded?), or the memory for its "
                    + "frame ran out. " + devices});
        }
        for (String[] c : cases) {
            FrameBufferException e = openFails(c[0]);
            assertEquals(Integer.parseInt(c[1]), e.getErrorCode(), c[0]);
            assertEquals(c[2], e.getMessage(), c[0]);
        }
    }

    @Test
    void theMessagesListTheMachinesFramebuffersOrSayThereAreNone() throws IOException {
        Path sys = dir.resolve("sys");
        Path dev = Files.createDirectories(dir.resolve("dev"));
        OpenDiagnosis diagnosis = new OpenDiagnosis(sys, dev);
        assertEquals("cannot open framebuffer device /no/fb1: it does not exist. This machine has no framebuffer "
                + "devices in " + sys + " (there is no such folder): is the display's driver loaded?",
                diagnosis.explain("/no/fb1", 1));
        Files.createDirectories(sys);
        assertEquals("cannot open framebuffer device /no/fb1: it does not exist. This machine has no framebuffer "
                + "devices in " + sys + " (it is empty): is the display's driver loaded?", diagnosis.explain("/no/fb1", 1));
        // fbcon's entry is there whenever the console is built in; it is no framebuffer.
        Files.createDirectories(sys.resolve("fbcon"));
        assertEquals("cannot open framebuffer device /no/fb1: it does not exist. This machine has no framebuffer "
                + "devices in " + sys + " (only fbcon): is the display's driver loaded?", diagnosis.explain("/no/fb1", 1));
        Files.createDirectories(sys.resolve("fb0"));
        Files.write(sys.resolve("fb0/name"), "vc4drmfb\n".getBytes(StandardCharsets.UTF_8));
        Files.createDirectories(sys.resolve("fb1"));
        Files.write(sys.resolve("fb1/name"), "fb_ili9341\n".getBytes(StandardCharsets.UTF_8));
        Files.createDirectories(sys.resolve("fb2"));
        assertEquals("cannot open framebuffer device /no/fb1: it does not exist. Framebuffer devices of this machine: "
                + dev + "/fb0 (vc4drmfb), " + dev + "/fb1 (fb_ili9341), " + dev + "/fb2.",
                diagnosis.explain("/no/fb1", 1));
        // What the machine cannot be made to do here: a driver that answers half, a mapping refused.
        assertEquals("cannot open framebuffer device /dev/fb0: its driver answered no variable screen information "
                + "(FBIOGET_VSCREENINFO)", diagnosis.explain("/dev/fb0", 3));
        assertEquals("cannot open framebuffer device /dev/fb0: its memory could not be mapped (the driver refused a "
                + "shared mapping, or the process is out of address space)", diagnosis.explain("/dev/fb0", 4));
    }

    /** Run in a child JVM as a user without rights: opens each name and lists a fake sysfs tree of them. */
    public static final class WithoutRightsProbe {
        public static void main(String[] args) {
            Path dev = Path.of(args[0]);
            for (FrameBufferInfo info : FrameBufferInfo.list(dev.resolve("sys"), dev)) {
                System.out.println(info.getPath() + " accessible=" + info.isAccessible());
            }
            for (int i = 1; i < args.length; i++) {
                try {
                    FrameBuffer.open(args[i]).close();
                    System.out.println("opened " + args[i]);
                } catch (FrameBufferException e) {
                    System.out.println("code " + e.getErrorCode() + ": " + e.getMessage());
                }
            }
        }
    }

    /** The first folder above path that other users may not pass through, or null. */
    private static Path firstAncestorClosedToOthers(Path path) throws IOException {
        for (Path folder = path.toAbsolutePath().getParent(); folder != null; folder = folder.getParent()) {
            if (!Files.getPosixFilePermissions(folder).contains(PosixFilePermission.OTHERS_EXECUTE)) return folder;
        }
        return null;
    }

    @Test
    void aUserWithoutRightsIsToldTheOwnerGroupModeAndTheFix() throws Exception {
        assumeTrue(isRoot(), "needs root, to create device nodes and to run a JVM as the user nobody");
        Path closedAncestor = firstAncestorClosedToOthers(dir);
        assumeTrue(closedAncestor == null, "the temporary folder's parent " + closedAncestor
                + " is closed to other users, so the user nobody could not reach the copied jars");
        // The child may not read the build tree: it gets its own copy of the jars and the library.
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
        Path dev = Files.createDirectories(dir.resolve("dev"));
        List<String> classPath = new ArrayList<>();
        for (String entry : System.getProperty("java.class.path").split(File.pathSeparator)) {
            Path from = Path.of(entry);
            if (!Files.isRegularFile(from)) continue;
            Path to = dir.resolve(classPath.size() + "-" + from.getFileName());
            Files.copy(from, to, StandardCopyOption.REPLACE_EXISTING);
            classPath.add(to.toString());
        }
        Path library = Files.copy(Path.of(System.getProperty(FrameBuffer.LIBRARY_PROPERTY)), dir.resolve("lib.so"));
        // fb0 as udev makes a panel's node, fb1 closed to all but root, fb2 open to everyone: framebuffer nodes
        // whose minor (31) no driver has, so that none of them can open whatever the rights.
        // fb4 as a udev rule with MODE="0640" would make it: the group may only read.
        String[][] nodes = {{"fb0", "video", "rw-rw----"}, {"fb1", "root", "rw-------"}, {"fb2", "root", "rw-rw-rw-"},
            {"fb4", "video", "rw-r-----"}};
        for (String[] node : nodes) {
            Path path = dev.resolve(node[0]);
            assumeTrue(run("mknod", path.toString(), "c", "29", "31"), "mknod is not allowed here");
            Files.createDirectories(dev.resolve("sys").resolve(node[0]));
            GroupPrincipal group = path.getFileSystem().getUserPrincipalLookupService()
                    .lookupPrincipalByGroupName(node[1]);
            Files.getFileAttributeView(path, PosixFileAttributeView.class).setGroup(group);
            Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(node[2]));
        }
        Path closed = Files.createDirectories(dir.resolve("closed"), PosixFilePermissions.asFileAttribute(
                PosixFilePermissions.fromString("rwx------")));
        assumeTrue(run("mknod", closed.resolve("fb3").toString(), "c", "29", "31"), "mknod is not allowed here");
        String jars = String.join(File.pathSeparator, classPath);
        assertEquals(String.join("\n",
                dev + "/fb0 accessible=false",
                dev + "/fb1 accessible=false",
                dev + "/fb2 accessible=true",
                dev + "/fb4 accessible=false",
                "code 1: cannot open framebuffer device " + dev + "/fb0: user nobody may not read and write it (owner "
                        + "root, group video, mode crw-rw----). Add the user to the group video: sudo usermod -aG "
                        + "video $USER, then log out and in again (a running session keeps its old groups)",
                "code 1: cannot open framebuffer device " + dev + "/fb1: user nobody may not read and write it (owner "
                        + "root, group root, mode crw-------). Its group may not read and write it either: give it the "
                        + "group video and mode 660 (sudo chgrp video " + dev + "/fb1 && sudo chmod 660 " + dev
                        + "/fb1; a udev rule makes this last across reboots), then add the user to the group: sudo "
                        + "usermod -aG video $USER, and log out and in again (a running session keeps its old groups)",
                "code 1: cannot open framebuffer device " + dev + "/fb4: user nobody may not read and write it (owner "
                        + "root, group video, mode crw-r-----). Its group may not read and write it either: give it "
                        + "mode 660 (sudo chmod 660 " + dev + "/fb4; a udev rule makes this last across reboots), then "
                        + "add the user to the group: sudo usermod -aG video $USER, and log out and in again (a running "
                        + "session keeps its old groups)",
                "code 1: cannot open framebuffer device " + closed + "/fb3: user nobody may not look into the folder "
                        + closed + " above it (owner root, group root, mode drwx------): each folder on the way needs "
                        + "the x permission for this user",
                ""), probe("--clear-groups", jars, library, dev, dev + "/fb0", dev + "/fb1", dev + "/fb4",
                        closed + "/fb3"));
        // Already in the group: the group's missing write permission is what keeps the user out.
        assertEquals(String.join("\n",
                dev + "/fb0 accessible=true",
                dev + "/fb1 accessible=false",
                dev + "/fb2 accessible=true",
                dev + "/fb4 accessible=false",
                "code 1: cannot open framebuffer device " + dev + "/fb4: user nobody may not read and write it (owner "
                        + "root, group video, mode crw-r-----). The user is in its group video already, but the group "
                        + "may not write it: sudo chmod g+rw " + dev + "/fb4 (a udev rule with MODE=\"0660\" makes "
                        + "this last across reboots)",
                ""), probe("--groups=video", jars, library, dev, dev + "/fb4"));
        // Nodes a framebuffer's name is mistaken for, as udev makes them: what they are, and never
        // rights to hand out (the group video given a disk, or the console).
        String devices = OpenDiagnosis.ofThisMachine().existingDevices();
        String[][] others = {
            {"vda", "b 254 0", "disk", "rw-rw----", "a disk or a partition of one (a block device), not a framebuffer "
                    + "device node"},
            {"mmcblk0p2", "b 179 2", "disk", "rw-rw----", "a disk or a partition of one (a block device), not a "
                    + "framebuffer device node"},
            {"tty1", "c 4 1", "tty", "rw--w----", "a terminal (a text console, a serial line or a pseudo-terminal), "
                    + "not a framebuffer device node (those are character devices of major number 29)"},
            {"console", "c 5 1", "root", "rw-------", "a terminal (a text console, a serial line or a "
                    + "pseudo-terminal), not a framebuffer device node (those are character devices of major number 29)"},
            {"kmsg", "c 1 11", "root", "rw-r--r--", "one of the kernel's memory devices, as /dev/null, /dev/zero and "
                    + "/dev/kmsg are, not a framebuffer device node (those are character devices of major number 29)"},
            {"event0", "c 13 64", "input", "rw-rw----", "an input device (the node of a keyboard, a mouse or a "
                    + "touchscreen), not a framebuffer device node (those are character devices of major number 29)"},
        };
        List<String> names = new ArrayList<>();
        StringBuilder expected = new StringBuilder();
        for (String[] node : others) {
            Path path = dev.resolve(node[0]);
            String[] numbers = node[1].split(" ");
            assumeTrue(run("mknod", path.toString(), numbers[0], numbers[1], numbers[2]), "mknod is not allowed here");
            run("chgrp", node[2], path.toString());
            Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(node[3]));
            names.add(path.toString());
            expected.append("code 1: cannot open framebuffer device ").append(path).append(": it is ").append(node[4])
                    .append(". ").append(devices).append('\n');
        }
        String said = probe("--clear-groups", jars, library, dev, names.toArray(new String[0]));
        assertEquals(expected.toString(), said.substring(said.indexOf("code 1:")));
        assertTrue(!said.contains("chgrp") && !said.contains("chmod") && !said.contains("usermod"), said);
    }

    /**
     * An input node the user may not read: its real owner, group and mode, and a fix that works
     * for them; a node of another kind is named as what it is, with no rights to hand out.
     */
    @Test
    void anInputNodeTheUserMayNotReadGetsTheFixForItsGroupAndMode() throws Exception {
        assumeTrue(isRoot(), "needs root, to create device nodes");
        Path root = dir.resolve("pi");
        FakeSystem pi = new FakeSystem(root).user(false, false);
        String rule = "echo 'SUBSYSTEM==\"input\", KERNEL==\"event*\", ENV{ID_INPUT_TOUCHSCREEN}==\"1\", "
                + "GROUP=\"input\", MODE=\"0660\"' | sudo tee /etc/udev/rules.d/70-touchscreen.rules. ";
        String relogin = ", then log out and in again (a running session keeps its old groups)";
        // node, numbers, group, mode, /etc/group's input line, message after "user pi may not read NODE"
        String[][] cases = {
            {"event0", "c 13 64", "root", "rw-------", "", " (owner root, group root, mode crw-------). No group but "
                    + "root's may read it: udev gives event nodes the group input and mode 660 where its rules run, and "
                    + "did not here. Make the group first: sudo groupadd --system input. Then, until the node is made "
                    + "again: sudo chgrp input NODE && sudo chmod 660 NODE; for every boot, a udev rule: " + rule
                    + "Add the user to the group input: sudo usermod -aG input $USER" + relogin},
            {"event1", "c 13 65", "root", "rw-r-----", "input:x:105:pi", " (owner root, group root, mode crw-r-----). "
                    + "No group but root's may read it: udev gives event nodes the group input and mode 660 where its "
                    + "rules run, and did not here. Until the node is made again: sudo chgrp input NODE && sudo chmod "
                    + "660 NODE; for every boot, a udev rule: " + rule + "The user was added to the group input, but "
                    + "this session started before: log out and in again (id shows the groups a session has)"},
            {"event2", "c 13 66", "video", "rw-rw----", "input:x:105:", " (owner root, group video, mode crw-rw----). "
                    + "Add the user to the group video: sudo usermod -aG video $USER" + relogin},
        };
        for (String[] c : cases) {
            Path node = dir.resolve(c[0]);
            String[] numbers = c[1].split(" ");
            assumeTrue(run("mknod", node.toString(), numbers[0], numbers[1], numbers[2]), "mknod is not allowed here");
            assumeTrue(run("chgrp", c[2], node.toString()), "no group " + c[2] + " here");
            Files.setPosixFilePermissions(node, PosixFilePermissions.fromString(c[3]));
            pi.file("/etc/group", "video:x:44:\n" + (c[4].isEmpty() ? "" : c[4] + "\n"));
            assertEquals("user pi may not read " + node + c[5].replace("NODE", node.toString()),
                    AccessAdvice.inputAccessProblem(node, Machine.under(root)), c[0]);
        }
        Path disk = dir.resolve("vda");
        assumeTrue(run("mknod", disk.toString(), "b", "254", "0"), "mknod is not allowed here");
        assertEquals(disk + " is a disk or a partition of one (a block device), not an input event node: name a "
                + "/dev/input/eventN node (java -jar piframebuffer.jar list shows the touchscreens)",
                AccessAdvice.inputAccessProblem(disk, Machine.under(root)));
    }

    /** A card named where the machine has it not: the message speaks of cards, and lists them or the framebuffers. */
    @Test
    void aCardThatIsNotThereIsToldOfAsACard() throws Exception {
        // On this machine, through the library: no card /dev/dri/card97 here.
        Path missing = dir.resolve("dri/card97");
        FrameBufferException e = openFails(missing + ":HDMI-A-1");
        assertTrue(e.getMessage().startsWith("cannot open DRM card " + missing + " (connector HDMI-A-1): it does not "
                + "exist. "), e.getMessage());
        assertTrue(!e.getMessage().contains("framebuffer device " + missing), e.getMessage());
        // Systems under a root of the test's: no DRM, framebuffers only, a card.
        Path pc = dir.resolve("pc");
        Path efi = dir.resolve("efi");
        Files.createDirectories(efi.resolve("sys/class/graphics/fb0"));
        Files.writeString(efi.resolve("sys/class/graphics/fb0/name"), "EFI VGA\n");
        Files.createDirectories(efi.resolve("sys/class/drm"));
        Path pi = dir.resolve("pi");
        Files.createDirectories(pi.resolve("sys/class/drm/card1"));
        Files.writeString(pi.resolve("sys/class/drm/card1/dev"), "226:1\n");
        Files.createDirectories(pi.resolve("dev/dri"));
        Files.writeString(pi.resolve("dev/dri/card0"), "");
        // root, name, message
        String[][] cases = {
            {"pc", pc + "/dev/dri/card0", "cannot open DRM card " + pc + "/dev/dri/card0: it does not exist. This machine has no DRM "
                    + "cards (there is no " + pc + "/sys/class/drm): no display driver of the DRM kind is loaded. Nor "
                    + "has it a framebuffer: to develop here, draw on a dummy device such as dummy_320x240"},
            {"efi", efi + "/dev/dri/card0:HDMI-A-1", "cannot open DRM card " + efi + "/dev/dri/card0 (connector "
                    + "HDMI-A-1): it does not "
                    + "exist. This machine has no DRM cards (" + efi + "/sys/class/drm lists none): no display driver "
                    + "of the DRM kind is loaded. Open a framebuffer instead. Framebuffer devices of this machine: "
                    + efi + "/dev/fb0 (EFI VGA)."},
            {"pi", pi + "/dev/dri/card0", "cannot open DRM card " + pi + "/dev/dri/card0: it is a regular file, not a "
                    + "DRM card node (those are character devices of major number 226 under /dev/dri). DRM cards of "
                    + "this machine: " + pi + "/dev/dri/card1 (driver unknown)."},
        };
        for (String[] c : cases) {
            assertEquals(c[2], OpenDiagnosis.under(dir.resolve(c[0])).explain(c[1], 1), c[0] + " " + c[1]);
        }
    }

    /** What the probe prints as the user nobody with the given groups, without the native's own lines. */
    private String probe(String groups, String jars, Path library, Path dev, String... names) throws Exception {
        // The loader writes its private copy of the library there: a folder of nobody's own.
        Path tmpdir = dir.resolve("tmp-nobody");
        if (!Files.isDirectory(tmpdir)) {
            Files.setAttribute(Files.createDirectory(tmpdir, PosixFilePermissions.asFileAttribute(
                    PosixFilePermissions.fromString("rwx------"))), "unix:uid", 65534);
        }
        List<String> command = new ArrayList<>(Arrays.asList("setpriv", "--reuid=nobody", "--regid=nogroup",
                groups, "--", System.getProperty("java.home") + "/bin/java", "-XX:-UsePerfData",
                "-Djava.io.tmpdir=" + tmpdir, "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + library,
                "-cp", jars, WithoutRightsProbe.class.getName(), dev.toString()));
        command.addAll(Arrays.asList(names));
        Path out = dir.resolve("out");
        Process process = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(out.toFile()).start();
        assertEquals(true, process.waitFor(60, TimeUnit.SECONDS), "the probe did not finish");
        String output = Files.readString(out);
        assertEquals(0, process.exitValue(), output);
        return output.replaceAll("(?m)^Error: cannot open framebuffer device\\. .*\n", "");
    }
}
