#pragma once

#include <libusb.h>

namespace karv::desktop {

// libusb-1.0, loaded when the program first lists or opens a USB device: the
// modes that never touch an adapter (a vehicle answering requests, the
// network services alone) start without mapping it and the libraries it
// pulls in.
struct LibusbLibrary {
    static constexpr const char* defaultName = "libusb-1.0.so.0";

    decltype(&libusb_alloc_transfer) alloc_transfer = nullptr;
    decltype(&libusb_bulk_transfer) bulk_transfer = nullptr;
    decltype(&libusb_cancel_transfer) cancel_transfer = nullptr;
    decltype(&libusb_claim_interface) claim_interface = nullptr;
    decltype(&libusb_close) close = nullptr;
    decltype(&libusb_control_transfer) control_transfer = nullptr;
    decltype(&libusb_error_name) error_name = nullptr;
    decltype(&libusb_exit) exit = nullptr;
    decltype(&libusb_free_config_descriptor) free_config_descriptor = nullptr;
    decltype(&libusb_free_device_list) free_device_list = nullptr;
    decltype(&libusb_free_transfer) free_transfer = nullptr;
    decltype(&libusb_get_active_config_descriptor) get_active_config_descriptor = nullptr;
    decltype(&libusb_get_bus_number) get_bus_number = nullptr;
    decltype(&libusb_get_config_descriptor) get_config_descriptor = nullptr;
    decltype(&libusb_get_configuration) get_configuration = nullptr;
    decltype(&libusb_get_device) get_device = nullptr;
    decltype(&libusb_get_device_address) get_device_address = nullptr;
    decltype(&libusb_get_device_descriptor) get_device_descriptor = nullptr;
    decltype(&libusb_get_device_list) get_device_list = nullptr;
    decltype(&libusb_get_port_numbers) get_port_numbers = nullptr;
    decltype(&libusb_handle_events_timeout_completed) handle_events_timeout_completed = nullptr;
    decltype(&libusb_init) init = nullptr;
    decltype(&libusb_open) open = nullptr;
    decltype(&libusb_release_interface) release_interface = nullptr;
    decltype(&libusb_set_auto_detach_kernel_driver) set_auto_detach_kernel_driver = nullptr;
    decltype(&libusb_set_configuration) set_configuration = nullptr;
    decltype(&libusb_submit_transfer) submit_transfer = nullptr;

    // The library, loaded once per process and kept for the program's
    // lifetime; nullptr when it cannot be loaded or lacks one of the
    // functions above.
    static const LibusbLibrary* load();
};

// libusb's name of an error or transfer status code ("LIBUSB_ERROR_IO"),
// also when the library cannot be loaded.
const char* libusbErrorName(int code);

}  // namespace karv::desktop
