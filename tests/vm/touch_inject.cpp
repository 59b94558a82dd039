// Runs in the VM guest: makes uinput touch controllers of the kinds below and writes the events
// that the Java check sends it, one per line on standard input:
//
//   create KIND            the device; answers "ok NODE" once its event device NODE exists
//   KIND TYPE CODE VALUE   an event (decimal numbers), written at once
//   destroy KIND           the device goes away, as an unplugged one
//   clock SECONDS          CLOCK_REALTIME set forward (or back) by that much, as NTP does
//   sync                   answers "ok": every line before it was done
//
// The kinds: st, an ADS7846 (single touch, 12-bit axes, pressure, BTN_TOUCH); mt, an FT5x06
// (protocol B, five slots, 800x480); mt16, a panel of sixteen slots; inv, an ADS7846 whose X
// range is then set inverted (EVIOCSABS takes a minimum above the maximum, uinput does not);
// tool, a controller with BTN_TOOL_FINGER as its only key and no pressure; ptr, an absolute
// pointer with BTN_LEFT (a touch monitor in mouse mode, no INPUT_PROP_DIRECT); bare, absolute
// axes and nothing that says a touch.
//
// The check drives the strokes, so it can stop reading while a burst overflows its buffer.

#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

std::map<std::string, int> g_devices;

bool setAxis(int fd, int code, int minimum, int maximum) {
    struct uinput_abs_setup axis;
    memset(&axis, 0, sizeof axis);
    axis.code = uint16_t(code);
    axis.absinfo.minimum = minimum;
    axis.absinfo.maximum = maximum;
    return ioctl(fd, UI_SET_ABSBIT, code) == 0 && ioctl(fd, UI_ABS_SETUP, &axis) == 0;
}

bool setKeys(int fd, std::initializer_list<int> keys) {
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0;
    for (int key : keys) ok = ok && ioctl(fd, UI_SET_KEYBIT, key) == 0;
    return ok;
}

bool multiTouch(int fd, int slots) {
    return setKeys(fd, {BTN_TOUCH}) && setAxis(fd, ABS_X, 0, 799) && setAxis(fd, ABS_Y, 0, 479) &&
           setAxis(fd, ABS_MT_SLOT, 0, slots - 1) && setAxis(fd, ABS_MT_TRACKING_ID, 0, 65535) &&
           setAxis(fd, ABS_MT_POSITION_X, 0, 799) && setAxis(fd, ABS_MT_POSITION_Y, 0, 479);
}

bool twelveBit(int fd) { return setAxis(fd, ABS_X, 0, 4095) && setAxis(fd, ABS_Y, 0, 4095); }

// The capabilities and the name of a kind; false for an unknown one.
bool shape(int fd, const std::string& kind, struct uinput_setup* setup) {
    bool direct = kind != "ptr";
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 && (!direct || ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) == 0);
    const char* name;
    setup->id.bustype = BUS_VIRTUAL;
    if (kind == "st" || kind == "inv") {
        ok = ok && setKeys(fd, {BTN_TOUCH}) && twelveBit(fd) && setAxis(fd, ABS_PRESSURE, 0, 255);
        setup->id.bustype = BUS_SPI;
        name = kind == "st" ? "ADS7846 Touchscreen" : "Inverted ADS7846";
    } else if (kind == "mt" || kind == "mt16") {
        ok = ok && multiTouch(fd, kind == "mt" ? 5 : 16);
        setup->id.bustype = BUS_I2C;
        setup->id.vendor = 0x0eef;
        name = kind == "mt" ? "generic ft5x06 (79)" : "Sixteen Slot Panel";
    } else if (kind == "tool") {
        ok = ok && setKeys(fd, {BTN_TOOL_FINGER}) && twelveBit(fd);
        name = "Tool Finger Panel";
    } else if (kind == "ptr") {
        ok = ok && setKeys(fd, {BTN_LEFT, BTN_RIGHT}) && setAxis(fd, ABS_X, 0, 32767) && setAxis(fd, ABS_Y, 0, 32767);
        name = "Absolute Pointer";
    } else if (kind == "bare") {
        ok = ok && twelveBit(fd);
        name = "Bare Panel";
    } else {
        return false;
    }
    strcpy(setup->name, name);
    return ok;
}

// udev is not running in the guest: devtmpfs makes the node once evdev has the device.
std::string eventNode(int fd) {
    char sysname[64] = {};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) return "";
    char folder[128];
    snprintf(folder, sizeof folder, "/sys/devices/virtual/input/%s", sysname);
    for (int tries = 0; tries < 100; tries++) {
        DIR* entries = opendir(folder);
        std::string found;
        for (struct dirent* entry; entries != nullptr && (entry = readdir(entries)) != nullptr;) {
            std::string node = std::string("/dev/input/") + entry->d_name;
            if (strncmp(entry->d_name, "event", 5) == 0 && access(node.c_str(), F_OK) == 0) found = node;
        }
        if (entries != nullptr) closedir(entries);
        if (!found.empty()) return found;
        usleep(50 * 1000);
    }
    return "";
}

bool invertX(const std::string& node) {
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct input_absinfo info;
    bool ok = ioctl(fd, EVIOCGABS(ABS_X), &info) == 0;
    info.minimum = 4095;
    info.maximum = 0;
    ok = ok && ioctl(fd, EVIOCSABS(ABS_X), &info) == 0;
    close(fd);
    return ok;
}

// The device's event node, or "" if it could not be made.
std::string create(const std::string& kind) {
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    if (!shape(fd, kind, &setup) || ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ioctl(fd, UI_DEV_CREATE) != 0) {
        close(fd);
        return "";
    }
    std::string node = eventNode(fd);
    if (node.empty() || (kind == "inv" && !invertX(node))) {
        close(fd);
        return "";
    }
    g_devices[kind] = fd;
    return node;
}

void destroy(const std::string& kind) {
    auto device = g_devices.find(kind);
    if (device == g_devices.end()) return;
    ioctl(device->second, UI_DEV_DESTROY);
    close(device->second);
    g_devices.erase(device);
}

bool emit(int fd, int type, int code, int value) {
    struct input_event event;
    memset(&event, 0, sizeof event);
    event.type = uint16_t(type);
    event.code = uint16_t(code);
    event.value = value;
    return write(fd, &event, sizeof event) == ssize_t(sizeof event);
}

bool shiftClock(long seconds) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    now.tv_sec += seconds;
    return clock_settime(CLOCK_REALTIME, &now) == 0;
}

}  // namespace

int main() {
    char line[128];
    setvbuf(stdout, nullptr, _IOLBF, 0);
    while (fgets(line, sizeof line, stdin) != nullptr) {
        char word[16] = {};
        int type, code, value;
        long seconds;
        if (sscanf(line, "create %15s", word) == 1) {
            std::string node = create(word);
            if (node.empty()) {
                printf("failed to create %s\n", word);
            } else {
                printf("ok %s\n", node.c_str());
            }
        } else if (sscanf(line, "destroy %15s", word) == 1) {
            destroy(word);
        } else if (sscanf(line, "clock %ld", &seconds) == 1) {
            if (!shiftClock(seconds)) printf("failed to set the clock\n");
        } else if (sscanf(line, "%15s %d %d %d", word, &type, &code, &value) == 4) {
            auto device = g_devices.find(word);
            if (device == g_devices.end() || !emit(device->second, type, code, value)) printf("failed to write to %s\n", word);
        } else if (strncmp(line, "sync", 4) == 0) {
            printf("ok\n");
        } else {
            printf("unknown command: %s", line);
        }
    }
    for (auto& device : g_devices) {
        ioctl(device.second, UI_DEV_DESTROY);
        close(device.second);
    }
    return 0;
}
