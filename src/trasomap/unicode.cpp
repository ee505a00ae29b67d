// Unicode services; filled in with the number conversion.
