// The 71 methods of brevanto.BrevantoService in the schema's order:
// X(Method, operation, Request, Reply, Kind). Kind is Unary, ServerStream
// (Reply is the stream item) or Bidi (Request is the client stream item).
#pragma once

// An X-macro list: a caller defines X with five parameters and expands this list to get one
// expansion per row, in row order. Each row names the method, its operation name, its request and
// reply types, and its kind. Request and reply types may repeat across rows: TouchDown, TouchMove
// and TouchUp share TouchPointRequest, and many methods reply with ActionResponse. A new row needs
// a trailing backslash on every line except the last.
#define BREVANTO_METHODS(X) \
  X(FindElement, find_element, FindElementRequest, FindElementResponse, Unary) \
  X(FindElements, find_elements, FindElementsRequest, FindElementsResponse, Unary) \
  X(Tap, tap, TapRequest, ActionResponse, Unary) \
  X(LongPress, long_press, LongPressRequest, ActionResponse, Unary) \
  X(TypeText, type_text, TypeTextRequest, ActionResponse, Unary) \
  X(ClearText, clear_text, ClearTextRequest, ActionResponse, Unary) \
  X(ClearAndType, clear_and_type, ClearAndTypeRequest, ActionResponse, Unary) \
  X(Swipe, swipe, SwipeRequest, ActionResponse, Unary) \
  X(TapCoordinates, tap_coordinates, TapCoordinatesRequest, ActionResponse, Unary) \
  X(LongPressCoordinates, long_press_coordinates, LongPressCoordinatesRequest, ActionResponse, Unary) \
  X(DragCoordinates, drag_coordinates, DragCoordinatesRequest, ActionResponse, Unary) \
  X(InputText, input_text, InputTextRequest, ActionResponse, Unary) \
  X(TouchDown, touch_down, TouchPointRequest, ActionResponse, Unary) \
  X(TouchMove, touch_move, TouchPointRequest, ActionResponse, Unary) \
  X(TouchUp, touch_up, TouchPointRequest, ActionResponse, Unary) \
  X(TouchCancel, touch_cancel, TouchCancelRequest, ActionResponse, Unary) \
  X(Scroll, scroll, ScrollRequest, ActionResponse, Unary) \
  X(PressKey, press_key, PressKeyRequest, ActionResponse, Unary) \
  X(TakeScreenshot, take_screenshot, ScreenshotRequest, ScreenshotResponse, Unary) \
  X(GetUiHierarchy, get_ui_hierarchy, UiHierarchyRequest, UiHierarchyResponse, Unary) \
  X(WaitForIdle, wait_for_idle, WaitForIdleRequest, ActionResponse, Unary) \
  X(InstallApk, install_apk, InstallApkRequest, ActionResponse, Unary) \
  X(ListDevices, list_devices, ListDevicesRequest, ListDevicesResponse, Unary) \
  X(SetDevice, set_device, SetDeviceRequest, ActionResponse, Unary) \
  X(StartAgent, start_agent, StartAgentRequest, ActionResponse, Unary) \
  X(Ping, ping, PingRequest, PingResponse, Unary) \
  X(DoubleTap, double_tap, DoubleTapRequest, ActionResponse, Unary) \
  X(DragAndDrop, drag_and_drop, DragAndDropRequest, ActionResponse, Unary) \
  X(SelectOption, select_option, SelectOptionRequest, ActionResponse, Unary) \
  X(PinchZoom, pinch_zoom, PinchZoomRequest, ActionResponse, Unary) \
  X(Focus, focus, FocusRequest, ActionResponse, Unary) \
  X(Blur, blur, BlurRequest, ActionResponse, Unary) \
  X(Highlight, highlight, HighlightRequest, ActionResponse, Unary) \
  X(TakeElementScreenshot, take_element_screenshot, TakeElementScreenshotRequest, ScreenshotResponse, Unary) \
  X(LaunchApp, launch_app, LaunchAppRequest, ActionResponse, Unary) \
  X(OpenDeepLink, open_deep_link, OpenDeepLinkRequest, ActionResponse, Unary) \
  X(GetCurrentPackage, get_current_package, GetCurrentPackageRequest, GetCurrentPackageResponse, Unary) \
  X(GetCurrentActivity, get_current_activity, GetCurrentActivityRequest, GetCurrentActivityResponse, Unary) \
  X(TerminateApp, terminate_app, TerminateAppRequest, ActionResponse, Unary) \
  X(GetAppState, get_app_state, GetAppStateRequest, GetAppStateResponse, Unary) \
  X(ClearAppData, clear_app_data, ClearAppDataRequest, ActionResponse, Unary) \
  X(GrantPermission, grant_permission, GrantPermissionRequest, ActionResponse, Unary) \
  X(RevokePermission, revoke_permission, RevokePermissionRequest, ActionResponse, Unary) \
  X(SetClipboard, set_clipboard, SetClipboardRequest, ActionResponse, Unary) \
  X(GetClipboard, get_clipboard, GetClipboardRequest, GetClipboardResponse, Unary) \
  X(SetOrientation, set_orientation, SetOrientationRequest, ActionResponse, Unary) \
  X(GetOrientation, get_orientation, GetOrientationRequest, GetOrientationResponse, Unary) \
  X(IsKeyboardShown, is_keyboard_shown, IsKeyboardShownRequest, IsKeyboardShownResponse, Unary) \
  X(HideKeyboard, hide_keyboard, HideKeyboardRequest, ActionResponse, Unary) \
  X(OpenNotifications, open_notifications, OpenNotificationsRequest, ActionResponse, Unary) \
  X(OpenQuickSettings, open_quick_settings, OpenQuickSettingsRequest, ActionResponse, Unary) \
  X(SetColorScheme, set_color_scheme, SetColorSchemeRequest, ActionResponse, Unary) \
  X(GetColorScheme, get_color_scheme, GetColorSchemeRequest, GetColorSchemeResponse, Unary) \
  X(WakeDevice, wake_device, WakeDeviceRequest, ActionResponse, Unary) \
  X(UnlockDevice, unlock_device, UnlockDeviceRequest, ActionResponse, Unary) \
  X(RestartApp, restart_app, RestartAppRequest, ActionResponse, Unary) \
  X(SaveAppState, save_app_state, SaveAppStateRequest, ActionResponse, Unary) \
  X(RestoreAppState, restore_app_state, RestoreAppStateRequest, ActionResponse, Unary) \
  X(GetLogcat, get_logcat, GetLogcatRequest, GetLogcatResponse, Unary) \
  X(CaptureTraceState, capture_trace_state, CaptureTraceStateRequest, CaptureTraceStateResponse, Unary) \
  X(StreamDeviceLogs, stream_device_logs, StreamDeviceLogsRequest, DeviceLogEntry, ServerStream) \
  X(StreamDaemonLogs, stream_daemon_logs, StreamDaemonLogsRequest, DaemonLogEntry, ServerStream) \
  X(StartNetworkCapture, start_network_capture, StartNetworkCaptureRequest, StartNetworkCaptureResponse, Unary) \
  X(StopNetworkCapture, stop_network_capture, StopNetworkCaptureRequest, StopNetworkCaptureResponse, Unary) \
  X(GenerateIosNetworkProfile, generate_ios_network_profile, GenerateIosNetworkProfileRequest, GenerateIosNetworkProfileResponse, Unary) \
  X(NetworkRoute, network_route, NetworkRouteClientMessage, NetworkRouteServerMessage, Bidi) \
  X(ListWebViews, list_web_views, ListWebViewsRequest, ListWebViewsResponse, Unary) \
  X(ForwardWebViewPort, forward_web_view_port, ForwardWebViewPortRequest, ForwardWebViewPortResponse, Unary) \
  X(CloseWebViewPort, close_web_view_port, CloseWebViewPortRequest, ActionResponse, Unary) \
  X(StartVideoRecording, start_video_recording, StartVideoRecordingRequest, ActionResponse, Unary) \
  X(StopVideoRecording, stop_video_recording, StopVideoRecordingRequest, StopVideoRecordingResponse, Unary)
