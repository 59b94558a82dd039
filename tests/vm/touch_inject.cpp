// Runs in the VM guest: makes uinput touch controllers shaped like an ADS7846 (single touch,
// 12-bit axes, pressure) and an FT5x06 (multi-touch protocol B, five slots, 800x480), and writes
// the events that the Java check sends it, one per line on standard input:
//
//   create st|mt         the device; answers "ok" once its event device exists
//   st|mt TYPE CODE VALUE an event (decimal numbers), written at once
//   sync                 answers "ok": every event before it was written
//
// The check drives the strokes, so it can stop reading while a burst overflows its buffer.

#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int g_devices[2] = {-1, -1};

bool setAxis(int fd, int code, int minimum, int maximum) {
    struct uinput_abs_setup axis;
    memset(&axis, 0, sizeof axis);
    axis.code = uint16_t(code);
    axis.absinfo.minimum = minimum;
    axis.absinfo.maximum = maximum;
    return ioctl(fd, UI_SET_ABSBIT, code) == 0 && ioctl(fd, UI_ABS_SETUP, &axis) == 0;
}

int create(bool multiTouch) {
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 &&
              ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH) == 0 && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) == 0;
    if (multiTouch) {
        ok = ok && setAxis(fd, ABS_X, 0, 799) && setAxis(fd, ABS_Y, 0, 479) && setAxis(fd, ABS_MT_SLOT, 0, 4) &&
             setAxis(fd, ABS_MT_TRACKING_ID, 0, 65535) && setAxis(fd, ABS_MT_POSITION_X, 0, 799) &&
             setAxis(fd, ABS_MT_POSITION_Y, 0, 479);
    } else {
        ok = ok && setAxis(fd, ABS_X, 0, 4095) && setAxis(fd, ABS_Y, 0, 4095) && setAxis(fd, ABS_PRESSURE, 0, 255);
    }
    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.id.bustype = multiTouch ? BUS_I2C : BUS_SPI;
    setup.id.vendor = multiTouch ? 0x0eef : 0;
    strcpy(setup.name, multiTouch ? "generic ft5x06 (79)" : "ADS7846 Touchscreen");
    ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    // udev is not running in the guest: devtmpfs makes the node once evdev has the device.
    char sysname[64] = {};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) return fd;
    char folder[128];
    snprintf(folder, sizeof folder, "/sys/devices/virtual/input/%s", sysname);
    for (int tries = 0; tries < 100; tries++) {
        DIR* entries = opendir(folder);
        bool found = false;
        for (struct dirent* entry; entries != nullptr && (entry = readdir(entries)) != nullptr;) {
            char node[300];
            snprintf(node, sizeof node, "/dev/input/%s", entry->d_name);
            found |= strncmp(entry->d_name, "event", 5) == 0 && access(node, F_OK) == 0;
        }
        if (entries != nullptr) closedir(entries);
        if (found) break;
        usleep(50 * 1000);
    }
    return fd;
}

bool emit(int fd, int type, int code, int value) {
    struct input_event event;
    memset(&event, 0, sizeof event);
    event.type = uint16_t(type);
    event.code = uint16_t(code);
    event.value = value;
    return write(fd, &event, sizeof event) == ssize_t(sizeof event);
}

}  // namespace

int main() {
    char line[128];
    setvbuf(stdout, nullptr, _IOLBF, 0);
    while (fgets(line, sizeof line, stdin) != nullptr) {
        char device[8] = {};
        int type, code, value;
        if (sscanf(line, "create %7s", device) == 1) {
            bool mt = strcmp(device, "mt") == 0;
            g_devices[mt] = create(mt);
            printf(g_devices[mt] >= 0 ? "ok\n" : "failed to create %s\n", device);
        } else if (sscanf(line, "%7s %d %d %d", device, &type, &code, &value) == 4) {
            int fd = g_devices[strcmp(device, "mt") == 0];
            if (fd < 0 || !emit(fd, type, code, value)) printf("failed to write to %s\n", device);
        } else if (strncmp(line, "sync", 4) == 0) {
            printf("ok\n");
        } else {
            printf("unknown command: %s", line);
        }
    }
    for (int fd : g_devices) {
        if (fd >= 0) {
            ioctl(fd, UI_DEV_DESTROY);
            close(fd);
        }
    }
    return 0;
}
