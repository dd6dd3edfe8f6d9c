/* The C interface of libTavikDesktop, as the overlay application calls it.
 *
 * Every function must be called on the main thread; the first call of any of them creates the
 * library's one desktop object. Pointers passed in are borrowed for the call. Native views stay
 * owned by the application; on Linux a native view is the application's QWindow*. */
#ifndef TAVIK_DESKTOP_H
#define TAVIK_DESKTOP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVIK_DESKTOP_EXPORT __attribute__((visibility("default")))
#else
#define TAVIK_DESKTOP_EXPORT
#endif

/* The largest DesktopMessage document the application reads, in bytes. */
#define TAVIK_DESKTOP_MAX_MESSAGE_BYTES 4194304
/* The most rectangles either list of tavik_desktop_hit_regions may hold. */
#define TAVIK_DESKTOP_MAX_RECTS 4096

/* Selection kinds of tavik_desktop_selection. */
#define TAVIK_DESKTOP_SELECTION_ENDED 0u
#define TAVIK_DESKTOP_SELECTION_BEGAN 1u
#define TAVIK_DESKTOP_SELECTION_MADE 2u
#define TAVIK_DESKTOP_SELECTION_ENDED_BY_KEYBOARD 3u

/* Receives one UTF-8 JSON DesktopMessage of `len` bytes, valid only during the call.
 * Answers 1 when the application accepted it, any other value when it refused it. */
typedef int32_t (*tavik_desktop_message_callback)(const uint8_t* json, intptr_t len);

/* Receives a pointer event of a selection session: kind 1 the left button was released at
 * (x, y) in the caption view's logical pixels, origin top left; kind 0 at (0, 0) the desktop
 * ended or cancelled the session. */
typedef void (*tavik_desktop_selection_callback)(uint64_t session, uint32_t kind, double x, double y);

/* Keeps both callbacks and starts the desktop, publishing a first message before it returns.
 * Does nothing while a message callback is held, and nothing (but a line on standard error) when
 * `message` is null. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_bootstrap(tavik_desktop_message_callback message,
                                                  tavik_desktop_selection_callback selection);
/* Hands over the caption window; the desktop places, shows and hides it from then on. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_attach(void* native_view);
/* Hands over the caption preview window; a later call replaces the earlier window. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_attach_preview(void* native_view);
/* Confirms that the caption window has drawn `revision`. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_present(uint64_t revision);
/* Reports where the overlay takes the pointer (`hit`) and where text is drawn (`text`): four
 * floats x, y, width, height per rectangle, at most TAVIK_DESKTOP_MAX_RECTS each; a pointer may
 * be null only with a count of 0. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_hit_regions(const float* hit, intptr_t hit_count, const float* text,
                                                    intptr_t text_count, uint64_t revision);
/* Reports a change of the selection session `session` (kinds above). */
TAVIK_DESKTOP_EXPORT void tavik_desktop_selection(uint32_t kind, uint64_t session, uint64_t revision);
/* Opens the settings window, or brings it to the front. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_settings(void);
/* Ends the caption preview, or else pauses and hides the captions. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_close_overlay(void);
/* Publishes a message at once with the selection colours of the window's present appearance. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_refresh_selection_colors(void);
/* Starts the shut-down sequence once; it ends with a last message whose "quit" is true. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_shutdown(void);

/* Caption benchmark, when TAVIK_CAPTION_BENCHMARK names an input; nothing otherwise. */
TAVIK_DESKTOP_EXPORT void tavik_desktop_benchmark_start(void);
TAVIK_DESKTOP_EXPORT void tavik_desktop_benchmark_frame(double x, double y, double width, double height,
                                                        int32_t hovered);
TAVIK_DESKTOP_EXPORT void tavik_desktop_benchmark_visibility(int32_t visible);

#ifdef __cplusplus
}
#endif

#endif /* TAVIK_DESKTOP_H */
