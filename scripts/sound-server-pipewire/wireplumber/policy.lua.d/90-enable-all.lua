-- Replaces the packaged file of this name, which enables everything.
default_policy.enable()
