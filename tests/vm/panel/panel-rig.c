// SPDX-License-Identifier: GPL-2.0
/*
 * The board of an ILI9341 SPI panel for a machine without a device tree, and the panel itself.
 *
 * Plays what a Raspberry Pi's device tree and its TFT give the panel drivers: an SPI bus with
 * the panel on chip select 0, and GPIO lines for the panel's D/C and reset. The bus is an SPI
 * controller of its own whose transfer_one hands each byte straight to an emulated ILI9341:
 * no bit-banging, which under software emulation would cost far more than the drivers' work.
 * The emulated controller plays the commands the drivers send (CASET, PASET, RAMWR, RAMWRC,
 * MADCTL, COLMOD, software and hardware reset) into a frame memory of 240 columns by 320 rows,
 * and counts the bytes on the wire.
 *
 * debugfs, panel-rig/:
 *   memory  the frame memory, 320 rows of 240 5-6-5 words (host order), as the chip stores it
 *   state   counters and registers, one "name value" a line
 *
 * Module options: driver=drm (the DRM ili9341 driver, SPI id "yx240qv29", property
 * "rotation") or driver=fbtft (fb_ili9341, SPI id "ili9341", properties "rotate", "buswidth",
 * "bgr", "fps"); rotation=0|90|180|270. Reloading with another rotation rebinds the driver.
 */
#include <linux/debugfs.h>
#include <linux/gpio/driver.h>
#include <linux/gpio/machine.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/seq_file.h>
#include <linux/spi/spi.h>
#include <linux/vmalloc.h>

#define PANEL_COLUMNS 240
#define PANEL_ROWS 320
#define RIG_BUS 1
#define RIG_CHIP "panel-rig-gpio"

static char *driver = "drm";
module_param(driver, charp, 0444);
MODULE_PARM_DESC(driver, "drm (ili9341) or fbtft (fb_ili9341)");
static int rotation;
module_param(rotation, int, 0444);
MODULE_PARM_DESC(rotation, "0, 90, 180 or 270");
static int fps = 20;
module_param(fps, int, 0444);
MODULE_PARM_DESC(fps, "fbtft's flushes a second");

enum rig_line { LINE_DC, LINE_RESET, LINE_COUNT };

enum ili9341_command {
	CMD_SOFT_RESET = 0x01,
	CMD_CASET = 0x2a,
	CMD_PASET = 0x2b,
	CMD_RAMWR = 0x2c,
	CMD_MADCTL = 0x36,
	CMD_COLMOD = 0x3a,
	CMD_RAMWRC = 0x3c,
};

struct ili9341 {
	u16 *memory;
	struct debugfs_blob_wrapper blob;
	/* The command being received and its parameters so far. */
	u8 command;
	u8 params[4];
	unsigned int param_count;
	/* A pixel's first byte while its second is awaited. */
	int high_byte;
	u16 sc, ec, sp, ep;
	/* The memory write's address counters, in the window's terms. */
	u16 x, y;
	bool writing;
	u8 madctl, colmod;
	bool in_reset;
	/* Counters: every byte sent, by kind. */
	u64 bytes, command_bytes, parameter_bytes, pixel_bytes, read_bytes;
	u64 transfers, memory_writes, resets, pixels_outside_format, bytes_in_reset;
};

static struct ili9341 panel;
/* fbtft sets its D/C line from atomic context: the lines and the panel take a spinlock. */
static DEFINE_SPINLOCK(panel_lock);
static int line_values[LINE_COUNT];

static void panel_reset(void)
{
	panel.command = 0;
	panel.param_count = 0;
	panel.high_byte = -1;
	panel.sc = 0;
	panel.ec = PANEL_COLUMNS - 1;
	panel.sp = 0;
	panel.ep = PANEL_ROWS - 1;
	panel.writing = false;
	panel.madctl = 0;
	/* The chip comes out of reset in 18-bit colour on both interfaces. */
	panel.colmod = 0x66;
	panel.resets++;
}

/* Where the chip stores the pixel at the write counters, after MADCTL's exchange and mirrors. */
static void panel_store(u16 pixel)
{
	unsigned int column = panel.x, row = panel.y;

	if (panel.madctl & BIT(5))
		swap(column, row);
	if (panel.madctl & BIT(6))
		column = PANEL_COLUMNS - 1 - column;
	if (panel.madctl & BIT(7))
		row = PANEL_ROWS - 1 - row;
	if (column < PANEL_COLUMNS && row < PANEL_ROWS)
		panel.memory[row * PANEL_COLUMNS + column] = pixel;
}

static void panel_advance(void)
{
	if (panel.x < panel.ec) {
		panel.x++;
		return;
	}
	panel.x = panel.sc;
	panel.y = panel.y < panel.ep ? panel.y + 1 : panel.sp;
}

static void panel_pixel_byte(u8 byte)
{
	panel.pixel_bytes++;
	/* The low bits are the MCU interface's format (the high ones the RGB interface's): 5, 16 bits. */
	if ((panel.colmod & 0x07) != 0x05) {
		panel.pixels_outside_format++;
		return;
	}
	if (panel.high_byte < 0) {
		panel.high_byte = byte;
		return;
	}
	panel_store(panel.high_byte << 8 | byte);
	panel.high_byte = -1;
	panel_advance();
}

static void panel_command(u8 command)
{
	panel.command_bytes++;
	panel.command = command;
	panel.param_count = 0;
	panel.high_byte = -1;
	panel.writing = false;
	switch (command) {
	case CMD_SOFT_RESET:
		panel_reset();
		break;
	case CMD_RAMWR:
		panel.x = panel.sc;
		panel.y = panel.sp;
		panel.writing = true;
		panel.memory_writes++;
		break;
	case CMD_RAMWRC:
		panel.writing = true;
		panel.memory_writes++;
		break;
	}
}

static void panel_parameter(u8 byte)
{
	if (panel.writing) {
		panel_pixel_byte(byte);
		return;
	}
	panel.parameter_bytes++;
	if (panel.param_count < ARRAY_SIZE(panel.params))
		panel.params[panel.param_count] = byte;
	panel.param_count++;
	switch (panel.command) {
	case CMD_CASET:
		if (panel.param_count == 4) {
			panel.sc = panel.params[0] << 8 | panel.params[1];
			panel.ec = panel.params[2] << 8 | panel.params[3];
		}
		break;
	case CMD_PASET:
		if (panel.param_count == 4) {
			panel.sp = panel.params[0] << 8 | panel.params[1];
			panel.ep = panel.params[2] << 8 | panel.params[3];
		}
		break;
	case CMD_MADCTL:
		if (panel.param_count == 1)
			panel.madctl = byte;
		break;
	case CMD_COLMOD:
		if (panel.param_count == 1)
			panel.colmod = byte;
		break;
	}
}

static void panel_receive(const u8 *bytes, unsigned int len)
{
	unsigned int i;

	panel.bytes += len;
	if (panel.in_reset) {
		panel.bytes_in_reset += len;
		return;
	}
	for (i = 0; i < len; i++) {
		if (line_values[LINE_DC])
			panel_parameter(bytes[i]);
		else
			panel_command(bytes[i]);
	}
}

static int rig_transfer_one(struct spi_controller *ctlr, struct spi_device *spi,
			    struct spi_transfer *xfer)
{
	unsigned long flags;

	spin_lock_irqsave(&panel_lock, flags);
	panel.transfers++;
	if (xfer->tx_buf)
		panel_receive(xfer->tx_buf, xfer->len);
	/* Reads (the DRM driver asks whether the display is on) get zeros: it is off. */
	if (xfer->rx_buf) {
		memset(xfer->rx_buf, 0, xfer->len);
		panel.read_bytes += xfer->len;
	}
	spin_unlock_irqrestore(&panel_lock, flags);
	return 0;
}

static void rig_gpio_set(struct gpio_chip *chip, unsigned int offset, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&panel_lock, flags);
	if (offset == LINE_RESET && !value && line_values[LINE_RESET])
		panel_reset();
	if (offset == LINE_RESET)
		panel.in_reset = !value;
	line_values[offset] = value;
	spin_unlock_irqrestore(&panel_lock, flags);
}

static int rig_gpio_get(struct gpio_chip *chip, unsigned int offset)
{
	return line_values[offset];
}

static int rig_gpio_direction_output(struct gpio_chip *chip, unsigned int offset, int value)
{
	rig_gpio_set(chip, offset, value);
	return 0;
}

static int rig_gpio_get_direction(struct gpio_chip *chip, unsigned int offset)
{
	return GPIO_LINE_DIRECTION_OUT;
}

/*
 * No owner: a driver holding the lines would otherwise pin this module, and the test reloads
 * it with another rotation while the driver's module stays; the module's exit removes the
 * panel (and so the driver's hold on the lines) before the chip.
 */
static struct gpio_chip rig_gpio = {
	.label = RIG_CHIP,
	.base = -1,
	.ngpio = LINE_COUNT,
	.can_sleep = false,
	.set = rig_gpio_set,
	.get = rig_gpio_get,
	.direction_output = rig_gpio_direction_output,
	.get_direction = rig_gpio_get_direction,
};

/*
 * The DRM driver pulses reset by driving the line's logical value 0 then 1, fbtft by 1 then
 * 0: a Pi's device tree declares the line active high for the one, active low for the other.
 */
static struct gpiod_lookup_table drm_lines = {
	.dev_id = "spi1.0",
	.table = {
		GPIO_LOOKUP(RIG_CHIP, LINE_DC, "dc", GPIO_ACTIVE_HIGH),
		GPIO_LOOKUP(RIG_CHIP, LINE_RESET, "reset", GPIO_ACTIVE_HIGH),
		{ }
	},
};

static struct gpiod_lookup_table fbtft_lines = {
	.dev_id = "spi1.0",
	.table = {
		GPIO_LOOKUP(RIG_CHIP, LINE_DC, "dc", GPIO_ACTIVE_HIGH),
		GPIO_LOOKUP(RIG_CHIP, LINE_RESET, "reset", GPIO_ACTIVE_LOW),
		{ }
	},
};

static struct property_entry drm_properties[] = {
	PROPERTY_ENTRY_U32("rotation", 0),
	{ }
};

/* As a Pi's overlay for an ILI9341 panel sets them: BGR colour order, 8-bit bus. */
static struct property_entry fbtft_properties[] = {
	PROPERTY_ENTRY_U32("rotate", 0),
	PROPERTY_ENTRY_U32("buswidth", 8),
	PROPERTY_ENTRY_U32("fps", 20),
	PROPERTY_ENTRY_BOOL("bgr"),
	{ }
};

static struct software_node panel_node = { .name = "panel-rig-ili9341" };

static struct platform_device *board;
static struct spi_controller *bus;
static struct gpiod_lookup_table *lines;
static struct dentry *debug_dir;

static int state_show(struct seq_file *file, void *unused)
{
	struct ili9341 now;
	unsigned long flags;

	spin_lock_irqsave(&panel_lock, flags);
	now = panel;
	spin_unlock_irqrestore(&panel_lock, flags);
	seq_printf(file, "bytes %llu\ncommand_bytes %llu\nparameter_bytes %llu\npixel_bytes %llu\n",
		   now.bytes, now.command_bytes, now.parameter_bytes, now.pixel_bytes);
	seq_printf(file, "read_bytes %llu\ntransfers %llu\nmemory_writes %llu\nresets %llu\n",
		   now.read_bytes, now.transfers, now.memory_writes, now.resets);
	seq_printf(file, "pixels_outside_format %llu\nbytes_in_reset %llu\n",
		   now.pixels_outside_format, now.bytes_in_reset);
	seq_printf(file, "madctl 0x%02x\ncolmod 0x%02x\nwindow %u %u %u %u\n", now.madctl,
		   now.colmod, now.sc, now.ec, now.sp, now.ep);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(state);

static int add_panel(void)
{
	struct spi_board_info info = {
		.max_speed_hz = 32000000,
		.bus_num = RIG_BUS,
		.chip_select = 0,
		.mode = SPI_MODE_0,
		.swnode = &panel_node,
	};
	bool drm = !strcmp(driver, "drm");

	if (!drm && strcmp(driver, "fbtft"))
		return -EINVAL;
	if (drm) {
		strscpy(info.modalias, "yx240qv29", sizeof(info.modalias));
		drm_properties[0] = PROPERTY_ENTRY_U32("rotation", rotation);
		panel_node.properties = drm_properties;
		lines = &drm_lines;
	} else {
		strscpy(info.modalias, "ili9341", sizeof(info.modalias));
		fbtft_properties[0] = PROPERTY_ENTRY_U32("rotate", rotation);
		fbtft_properties[2] = PROPERTY_ENTRY_U32("fps", fps);
		panel_node.properties = fbtft_properties;
		lines = &fbtft_lines;
	}
	gpiod_add_lookup_table(lines);
	if (!spi_new_device(bus, &info)) {
		gpiod_remove_lookup_table(lines);
		return -ENODEV;
	}
	return 0;
}

static int __init rig_init(void)
{
	int ret;

	panel.memory = vzalloc(PANEL_COLUMNS * PANEL_ROWS * sizeof(u16));
	if (!panel.memory)
		return -ENOMEM;
	panel.blob.data = panel.memory;
	panel.blob.size = PANEL_COLUMNS * PANEL_ROWS * sizeof(u16);
	/* The line rests high, and the panel out of reset, until a driver pulses it. */
	line_values[LINE_RESET] = 1;
	panel_reset();
	panel.resets = 0;

	board = platform_device_register_simple("panel-rig", -1, NULL, 0);
	if (IS_ERR(board)) {
		ret = PTR_ERR(board);
		goto free_memory;
	}
	rig_gpio.parent = &board->dev;
	ret = gpiochip_add_data(&rig_gpio, NULL);
	if (ret)
		goto remove_board;

	bus = spi_alloc_master(&board->dev, 0);
	if (!bus) {
		ret = -ENOMEM;
		goto remove_gpio;
	}
	bus->bus_num = RIG_BUS;
	bus->num_chipselect = 1;
	bus->mode_bits = SPI_CPOL | SPI_CPHA;
	/* As a Pi's SPI controller: 8-bit words only, so the drivers send 5-6-5 big-endian. */
	bus->bits_per_word_mask = SPI_BPW_MASK(8);
	bus->max_speed_hz = 125000000;
	bus->transfer_one = rig_transfer_one;
	ret = spi_register_controller(bus);
	if (ret) {
		spi_controller_put(bus);
		goto remove_gpio;
	}

	debug_dir = debugfs_create_dir("panel-rig", NULL);
	debugfs_create_blob("memory", 0444, debug_dir, &panel.blob);
	debugfs_create_file("state", 0444, debug_dir, NULL, &state_fops);

	ret = add_panel();
	if (ret)
		goto remove_bus;
	return 0;

remove_bus:
	debugfs_remove_recursive(debug_dir);
	spi_unregister_controller(bus);
remove_gpio:
	gpiochip_remove(&rig_gpio);
remove_board:
	platform_device_unregister(board);
free_memory:
	vfree(panel.memory);
	return ret;
}

static void __exit rig_exit(void)
{
	debugfs_remove_recursive(debug_dir);
	spi_unregister_controller(bus);
	gpiod_remove_lookup_table(lines);
	gpiochip_remove(&rig_gpio);
	platform_device_unregister(board);
	vfree(panel.memory);
}

module_init(rig_init);
module_exit(rig_exit);
MODULE_DESCRIPTION("An ILI9341 SPI panel and its board, emulated, for the panel drivers' tests");
MODULE_LICENSE("GPL");
