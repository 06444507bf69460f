# The cloud service's built-in addresses (build settings). No real service answers at these
# placeholders; point PELZAN_API_BASE and PELZAN_WEB_BASE at a service (for example the fake one,
# tools/pelzan-fake-cloud) to use one. The update endpoint is derived from the API base.
set(PELZAN_CLOUD_API_BASE "https://api.pelzan.com" CACHE STRING "Built-in base address of the cloud service's API (https, no trailing slash)")
set(PELZAN_CLOUD_WEB_BASE "https://pelzan.com" CACHE STRING "Built-in address of the cloud service's web site")
set(PELZAN_LOCAL_WEB_BASE "http://localhost:3000" CACHE STRING "Web site of a cloud service run locally for development")
