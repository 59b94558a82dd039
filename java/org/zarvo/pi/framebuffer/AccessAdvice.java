package org.zarvo.pi.framebuffer;

import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;

/**
 * Why this user may not open a device node, and the fix that fits the node's owner, group and
 * mode and the user's groups: for a framebuffer or a card (read and write) and for an input event
 * node (read).
 */
final class AccessAdvice {

    private AccessAdvice() {}

    /** Why this user may not open a node, and the fix that fits its groups and the node's mode. */
    static String noPermission(Path path, NodeAttributes node, Machine.Identity user) {
        return "user " + user.name + " may not read and write it (owner " + node.owner + ", group " + node.group
                + ", mode " + node.modeString() + "). " + accessFix(path, node, user);
    }

    private static String accessFix(Path path, NodeAttributes node, Machine.Identity user) {
        boolean groupRead = node.permissions.contains(PosixFilePermission.GROUP_READ);
        boolean groupMay = groupRead && node.permissions.contains(PosixFilePermission.GROUP_WRITE);
        if (node.uid == user.uid) {
            return "It is the user's own, but its mode does not let the owner read and write it: sudo chmod u+rw "
                    + path;
        }
        if (user.groups.contains(node.gid) && groupMay) {
            return "The user is in its group " + node.group + ", which may read and write it: something else "
                    + "refuses (an access control list, getfacl " + path + " shows it, or a security module)";
        }
        if (user.groups.contains(node.gid)) {
            return "The user is in its group " + node.group + " already, but the group may not "
                    + (groupRead ? "write" : "read and write") + " it: sudo chmod g+rw " + path
                    + " (a udev rule with MODE=\"0660\" makes this last across reboots)";
        }
        if (groupMay) {
            if (user.listedGroups.contains(node.group)) {
                return "The user was added to the group " + node.group + ", but this session started before: log "
                        + "out and in again (id shows the groups a session has)";
            }
            return "Add the user to the group " + node.group + ": sudo usermod -aG " + node.group + " $USER, then "
                    + "log out and in again (a running session keeps its old groups)";
        }
        String join = user.listedGroups.contains("video") ? ", then log out and in again (the user is listed in "
                + "the group video already)" : ", then add the user to the group: sudo usermod -aG video $USER, and "
                + "log out and in again (a running session keeps its old groups)";
        if (node.group.equals("video")) {
            return "Its group may not read and write it either: give it mode 660 (sudo chmod 660 " + path
                    + "; a udev rule makes this last across reboots)" + join;
        }
        return "Its group may not read and write it either: give it the group video and mode 660 (sudo chgrp video "
                + path + " && sudo chmod 660 " + path + "; a udev rule makes this last across reboots)" + join;
    }

    /** For a node the machine's user may not open: what keeps it out and the fix. */
    static String accessProblem(Path node, Machine machine) {
        NodeAttributes attributes = NodeAttributes.of(node);
        if (attributes == null) return "there is no node " + node + " (udev makes it when the driver loads)";
        return noPermission(node, attributes, machine.identity());
    }

    /**
     * For an input event node the machine's user may not read: its owner, group and mode, and a
     * fix that works for it. Rights are advised for an input node alone, and never the group
     * root: a node that udev gave no group (root:root 0600, as devtmpfs makes it) gets the
     * group input, which Debian's and Raspberry Pi OS's own udev rules give every event node.
     */
    static String inputAccessProblem(Path node, Machine machine) {
        NodeAttributes a = NodeAttributes.of(node);
        if (a == null) return "there is no node " + node + " (udev makes it when the device's driver loads)";
        if (!a.characterDevice || a.major != DeviceNodes.INPUT_MAJOR) {
            return node + " is " + (a.kind() != null ? a.kind() : "a framebuffer device node") + ", not an input event "
                    + "node: name a /dev/input/eventN node (java -jar piframebuffer.jar list shows the touchscreens)";
        }
        Machine.Identity user = machine.identity();
        String said = "user " + user.name + " may not read " + node + " (owner " + a.owner + ", group " + a.group
                + ", mode " + a.modeString() + "). ";
        boolean groupRead = a.permissions.contains(PosixFilePermission.GROUP_READ);
        if (a.uid == user.uid) return said + "It is the user's own, but its mode does not let the owner read it: sudo "
                + "chmod u+r " + node;
        if (groupRead && user.groups.contains(a.gid)) {
            return said + "The user is in its group " + a.group + ", which may read it: something else refuses (an "
                    + "access control list, getfacl " + node + " shows it, or a security module)";
        }
        if (groupRead && a.gid != 0) return said + joinGroup(a.group, user);
        String rule = "SUBSYSTEM==\"input\", KERNEL==\"event*\", ENV{ID_INPUT_TOUCHSCREEN}==\"1\", GROUP=\"input\", "
                + "MODE=\"0660\"";
        boolean hasInput = false;
        for (String line : Machine.lines(machine.resolve("/etc/group"))) hasInput |= line.startsWith("input:");
        return said + "No group but root's may read it: udev gives event nodes the group input and mode 660 where its "
                + "rules run, and did not here. " + (hasInput ? "Until" : "Make the group first: sudo groupadd --system "
                + "input. Then, until") + " the node is made again: sudo chgrp input " + node + " && sudo chmod 660 "
                + node + "; for every boot, a udev rule: echo '" + rule + "' | sudo tee "
                + "/etc/udev/rules.d/70-touchscreen.rules. " + joinGroup("input", user);
    }

    /** The step that puts the user in a group, or says a new login is what is missing. */
    private static String joinGroup(String group, Machine.Identity user) {
        if (user.listedGroups.contains(group)) {
            return "The user was added to the group " + group + ", but this session started before: log out and in "
                    + "again (id shows the groups a session has)";
        }
        return "Add the user to the group " + group + ": sudo usermod -aG " + group + " $USER, then log out and in "
                + "again (a running session keeps its old groups)";
    }

    /** Whether a user may read and write the node by its mode bits (ACLs are not looked at). */
    static boolean mayReadAndWrite(Path node, Machine.Identity user) {
        NodeAttributes a = NodeAttributes.of(node);
        if (a == null) return false;
        if (user.uid == 0) return true;
        PosixFilePermission read = PosixFilePermission.OTHERS_READ;
        PosixFilePermission write = PosixFilePermission.OTHERS_WRITE;
        if (a.uid == user.uid) {
            read = PosixFilePermission.OWNER_READ;
            write = PosixFilePermission.OWNER_WRITE;
        } else if (user.groups.contains(a.gid)) {
            read = PosixFilePermission.GROUP_READ;
            write = PosixFilePermission.GROUP_WRITE;
        }
        return a.permissions.contains(read) && a.permissions.contains(write);
    }
}
