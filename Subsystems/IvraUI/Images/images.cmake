# The interface's pictures: each PNG under qrc:/Images/ is one SVG of svg/ drawn in the colours given.
#   ivra_ui_image(OUTPUT_NAME SVG WIDTH C1 [C2])

# Device cards: one picture per kind of device and image index; the connection options' icons (dark
# for the light theme, white for the dark theme and while hovered).
foreach(_index RANGE 0 7)
  ivra_ui_image(DeviceCard/device-windows-${_index}.png device-windows.svg 192 "#33383f" "#ffffff")
  ivra_ui_image(DeviceCard/device-mac-${_index}.png device-mac.svg 192 "#33383f" "#ffffff")
  ivra_ui_image(DeviceCard/device-morva-${_index}.png device-morva.svg 192 "#33383f" "#ffffff")
endforeach()
foreach(_option extend mirror fileTransfer kms)
  set(_svg ${_option}.svg)
  if(_option STREQUAL "fileTransfer")
    set(_svg file-transfer.svg)
  endif()
  ivra_ui_image(DeviceCard/${_option}.png ${_svg} 96 "#33383f")
  ivra_ui_image(DeviceCard/${_option}-white.png ${_svg} 96 "#ffffff")
endforeach()

# The empty devices page.
ivra_ui_image(NoDevices/arrow-light.png no-devices-arrow.svg 120 "#6f767e")
ivra_ui_image(NoDevices/arrow-dark.png no-devices-arrow.svg 120 "#b3b6b9")
ivra_ui_image(NoDevices/blank-device-light.png no-devices-blank.svg 376 "#767c83" "#ffffff")
ivra_ui_image(NoDevices/blank-device-dark.png no-devices-blank.svg 376 "#6f767e" "#1a1e1e")

# The program's logo on the sign-in page.
ivra_ui_image(ivra-logo.png ivra-logo.svg 222 "#ffffff")

# The device types of the add-device page: not chosen yet, chosen, and one of the others chosen.
foreach(_pair windows:device-desktop mac:device-laptop ios:device-tablet android:device-phone
              chromebook:device-chromebook)
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _type)
  list(GET _pair 1 _svg)
  ivra_ui_image(DeviceSetup/${_type}-default-light.png ${_svg}.svg 300 "#404d61" "#ffffff")
  ivra_ui_image(DeviceSetup/${_type}-checked-light.png ${_svg}.svg 300 "#2f9bff" "#e4f1ff")
  ivra_ui_image(DeviceSetup/${_type}-unchecked-light.png ${_svg}.svg 300 "#b3b6b9" "#f4f5f7")
endforeach()

# The companion app: its QR code and the store badges (one per badge language; others fall back to "en").
ivra_ui_image(DeviceSetup/ivra-qr-code.png ivra-qr-code.svg 360 "#000000")
ivra_ui_image(DeviceSetup/app-store-en.png app-store.svg 360 "#000000")
ivra_ui_image(DeviceSetup/google-play-en.png google-play.svg 360 "#000000")
