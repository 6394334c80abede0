# The headers installed for a client of the libraries (packaging/linux.cmake),
# nothing test-only, nothing internal. A client includes them with the
# prefix, #include <OrvaneHID/reader/clsLKM260.h>, and they include one
# another the same way; all they declare is in namespace OrvaneHID. In the
# tree each layer's include folder holds its installed headers under that
# prefix too, and include_layers (cmake/check_layers.cmake) holds the rules.
set(ORVANE_PUBLIC_HEADERS
    common/orvane_types.h
    mrz/mrz.h
    platform/clock.h
    platform/forwarding_hid_platform.h
    platform/hid_platform.h
    platform/message_loop.h
    reader/clsLKM260.h
    reader/thread_connection.h
    timer/poll_target.h
    sim/device_model.h
    sim/simulated_bus.h
    sim/simulated_reader.h
    wire/reports.h
    wire/timings.h)
