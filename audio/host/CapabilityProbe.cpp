// CapabilityProbe
