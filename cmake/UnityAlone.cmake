# Files compiled on their own rather than in their target's unity batch: each declares, in an
# anonymous namespace, a name that another file of its batch declares too, or means by a short
# name (`driver::Response`, the protocol's) what another file's includes make ambiguous
# (`zolvex::driver`). Renaming or qualifying the name lets the file rejoin its batch. One line a target: the target, then its
# files (paths from the repository's root). Included at the end of the top-level CMakeLists.txt,
# when every target exists.
zolvex_unity_alone(zolvex_common src/common/json.cc)
zolvex_unity_alone(zolvex_cron src/cron/parse.cc)
zolvex_unity_alone(zolvex_redis src/redis/cluster_client.cc src/redis/routing.cc)
zolvex_unity_alone(zolvex_registry src/registry/discovery.cc)
zolvex_unity_alone(zolvex_api src/api/response.cc src/api/archive_routes.cc src/api/event_routes.cc
                   src/api/instance_routes.cc src/api/command_grpc.cc src/api/event_grpc.cc)
zolvex_unity_alone(api_test src/api/response_test.cc)
zolvex_unity_alone(driver_test src/driver/command_run_test.cc)
zolvex_unity_alone(http_test src/http/openapi_test.cc)
zolvex_unity_alone(http_test src/http/middleware_test.cc)
zolvex_unity_alone(zolvex_api src/api/catalogue_routes.cc)
zolvex_unity_alone(common_test src/common/task_group_test.cc)
