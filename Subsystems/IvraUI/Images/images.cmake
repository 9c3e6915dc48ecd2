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
ivra_ui_image(NoDevices/blank-device-light.png no-devices-blank.svg 376 "#b3b6b9" "#ffffff")
ivra_ui_image(NoDevices/blank-device-dark.png no-devices-blank.svg 376 "#6f767e" "#1a1e1e")
