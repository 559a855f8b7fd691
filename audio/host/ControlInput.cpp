// ControlInput
