/*
 * Loads the libusb shared library at run time and binds the functions the USB code calls into a
 * LibusbLibrary table of function pointers, so the program runs without linking libusb. load()
 * makes one attempt per process and caches the result. The result is null if the library or any
 * one function is missing, so callers must check for null. libusbErrorName uses the loaded
 * library's names when it is present and a built-in table otherwise.
 */
#include "devices/usb/LibusbLibrary.h"

#include <dlfcn.h>

#include <memory>

#include "model/SharedLibrary.h"

namespace karv::desktop {

namespace {

// RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps them out of the global
// namespace.
std::unique_ptr<LibusbLibrary> openLibrary() {
    // Never closed: contexts made from it live as long as the program.
    void* handle = ::dlopen(LibusbLibrary::defaultName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto library = std::make_unique<LibusbLibrary>();
    // All binds must succeed; one missing symbol makes the whole library count as unavailable
    // rather than half usable.
    if (!(bindSymbol(handle, "libusb_alloc_transfer", library->alloc_transfer) &&
           bindSymbol(handle, "libusb_bulk_transfer", library->bulk_transfer) &&
           bindSymbol(handle, "libusb_cancel_transfer", library->cancel_transfer) &&
           bindSymbol(handle, "libusb_claim_interface", library->claim_interface) &&
           bindSymbol(handle, "libusb_close", library->close) &&
           bindSymbol(handle, "libusb_control_transfer", library->control_transfer) &&
           bindSymbol(handle, "libusb_error_name", library->error_name) &&
           bindSymbol(handle, "libusb_exit", library->exit) &&
           bindSymbol(handle, "libusb_free_config_descriptor", library->free_config_descriptor) &&
           bindSymbol(handle, "libusb_free_device_list", library->free_device_list) &&
           bindSymbol(handle, "libusb_free_transfer", library->free_transfer) &&
           bindSymbol(handle, "libusb_get_active_config_descriptor", library->get_active_config_descriptor) &&
           bindSymbol(handle, "libusb_get_bus_number", library->get_bus_number) &&
           bindSymbol(handle, "libusb_get_config_descriptor", library->get_config_descriptor) &&
           bindSymbol(handle, "libusb_get_configuration", library->get_configuration) &&
           bindSymbol(handle, "libusb_get_device", library->get_device) &&
           bindSymbol(handle, "libusb_get_device_address", library->get_device_address) &&
           bindSymbol(handle, "libusb_get_device_descriptor", library->get_device_descriptor) &&
           bindSymbol(handle, "libusb_get_device_list", library->get_device_list) &&
           bindSymbol(handle, "libusb_get_port_numbers", library->get_port_numbers) &&
           bindSymbol(handle, "libusb_handle_events_timeout_completed", library->handle_events_timeout_completed) &&
           bindSymbol(handle, "libusb_init", library->init) &&
           bindSymbol(handle, "libusb_open", library->open) &&
           bindSymbol(handle, "libusb_release_interface", library->release_interface) &&
           bindSymbol(handle, "libusb_set_auto_detach_kernel_driver", library->set_auto_detach_kernel_driver) &&
           bindSymbol(handle, "libusb_set_configuration", library->set_configuration) &&
           bindSymbol(handle, "libusb_submit_transfer", library->submit_transfer))) {
        return nullptr;
    }
    return library;
}

// The names libusb gives its codes, for when it cannot be loaded.
const char* ownErrorName(int code) {
    // The error codes are negative and the transfer statuses are zero or positive, so one switch
    // can name both; only the value 0 is shared, which is why its name lists two constants.
    switch (code) {
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
        case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
        case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
        case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
        case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
        case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
        // Any code not listed gets a fixed placeholder, never a null pointer.
        default: return "**UNKNOWN**";
    }
}

}  // namespace

// A function-local static is initialised once, even with concurrent first calls. A failed load is
// cached as null and never retried.
const LibusbLibrary* LibusbLibrary::load() {
    static const std::unique_ptr<LibusbLibrary> loaded = openLibrary();
    return loaded.get();
}

// Works even without libusb, so error messages can still be built when loading fails.
const char* libusbErrorName(int code) {
    const LibusbLibrary* library = LibusbLibrary::load();
    return library != nullptr ? library->error_name(code) : ownErrorName(code);
}

}  // namespace karv::desktop
