// Nelvar MQTT link class: `nelvar._mqtt.MqttLink`, which nelvar.mqtt.Bridge
// drives; messages go from the broker into the writers without Python.
#pragma once

#include <Python.h>

namespace nelvar::py {

PyTypeObject* mqtt_link_type();

}  // namespace nelvar::py
